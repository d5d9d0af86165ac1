// Reach without a mouse: the Tab order down to the footer's update state, its keys, focus rings that show
// whole, and how messages reach a screen reader.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const count = async (page, name) => (await h.commands(page)).filter((n) => n === name).length;
const FAILED = "Couldn't check for app updates: https://kelvorsmods.com/app/latest.json: dns error";

// What has the focus, named as a user would point at it.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  if (el.closest('#app-state')) return `footer state: ${el.textContent}`;
  return el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}: ${el.textContent.trim()}`;
});

// Presses Tab from the top of the page until the focus leaves the page or comes round again.
async function tabOrder(page) {
  const order = [];
  for (let i = 0; i < 40; i += 1) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    if (now === null || now === order[0]) return order;
    order.push(now);
  }
  throw new Error(`the Tab order does not end: ${order}`);
}

// The pieces of the focused element's ring that something cuts off: the window's edges, or an ancestor
// that hides its overflow.
const ringCut = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const style = getComputedStyle(el);
  const reach = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
  const box = el.getBoundingClientRect();
  const ring = { left: box.left - reach, top: box.top - reach, right: box.right + reach, bottom: box.bottom + reach };
  const cut = [];
  const root = document.documentElement;
  if (ring.left < 0 || ring.top < 0 || ring.right > root.clientWidth || ring.bottom > root.clientHeight) cut.push('window');
  for (let a = el.parentElement; a && a !== root; a = a.parentElement) {
    if (getComputedStyle(a).overflow === 'visible') continue;
    const b = a.getBoundingClientRect();
    const left = b.left + a.clientLeft;
    const top = b.top + a.clientTop;
    if (ring.left < left || ring.top < top || ring.right > left + a.clientWidth || ring.bottom > top + a.clientHeight) {
      cut.push(a.id || a.className);
    }
  }
  return { outline: [style.outlineStyle, style.outlineWidth, style.outlineOffset], cut };
});

const RING = ['solid', '3px', '2px'];
const WIDTHS = [720, 980, 1400];
const CARD_STOPS = ['#refresh', '#change-folder', '#beta-on', '#notify-on', '#cleanup', '#diag',
  "summary: What's in 1.2.0 (2025-03-01)", 'summary: ...'];

describe('keyboard', () => {
  test('Tab reaches the footer state while a click on it does something, and only then', async () => {
    const cases = [
      ['a failed check', { error: 'https://kelvorsmods.com/app/latest.json: dns error' },
        ['a: Skip to mods', ...CARD_STOPS, `footer state: ${FAILED}`, '#help', '#report-app', '#support']],
      ['an offered update', { value: { version: '0.1.26', notes: null } },
        ['a: Skip to mods', '#app-update', ...CARD_STOPS, 'footer state: Update available: 0.1.26', '#help',
          '#report-app', '#support']],
      ['up to date', { value: null }, ['a: Skip to mods', ...CARD_STOPS, '#help', '#report-app', '#support']],
    ];
    for (const width of WIDTHS) {
      for (const [what, reply, order] of cases) {
        await withPage({ replies: fx.replies({ app_update_check: reply }), viewport: { width, height: 720 } }, async (page) => {
          assert.deepEqual(await tabOrder(page), order, `${what} at ${width} px`);
        });
      }
    }
  });

  test('Enter on the failure checks again and keeps the focus; Space on an offered update asks', async () => {
    const replies = fx.replies({ app_update_check: [{ error: 'https://kelvorsmods.com/app/latest.json: dns error' },
      { error: 'timed out' }, { value: { version: '0.1.26', notes: null } }], app_whats_new: { value: [] } });
    await withPage({ replies, askAnswer: false }, async (page) => {
      await page.focus('#app-state button');
      await page.keyboard.press('Enter');
      await h.settle(page);
      assert.equal(await count(page, 'app_update_check'), 2);
      assert.equal(await focused(page), "footer state: Couldn't check for app updates: timed out");
      await page.keyboard.press('Enter');
      await h.settle(page);
      assert.equal(await focused(page), 'footer state: Update available: 0.1.26');
      await page.keyboard.press(' ');
      await h.settle(page);
      assert.deepEqual((await h.callsOf(page, 'ask')).map((a) => a.title), ["Update Kelvor's Mods"]);
      assert.equal(page.url(), `${fileEnv.env.server.origin}/index.html`);
      assert.deepEqual(page.errors, []);
    });
  });

  test('the footer control looks like the text it holds, and a long failure is cut with an ellipsis', async () => {
    const long = 'https://kelvorsmods.com/app/latest.json: error sending request: '.padEnd(120, 'x');
    const replies = fx.replies({ app_update_check: [{ error: long }, { value: { version: '0.1.26', notes: null } }] });
    const look = (page) => page.evaluate(() => {
      const state = document.getElementById('app-state');
      const button = state.querySelector('button');
      const s = getComputedStyle(button);
      const box = button.getBoundingClientRect();
      const left = document.querySelector('.bar-left').getBoundingClientRect();
      return {
        colour: s.color === getComputedStyle(state).color, font: [s.fontSize, s.fontWeight, s.fontFamily === getComputedStyle(state).fontFamily],
        plain: [s.backgroundColor, s.borderTopWidth, s.padding], decoration: s.textDecorationLine, cursor: s.cursor,
        cut: [s.textOverflow, button.scrollWidth > button.clientWidth], inside: box.left >= left.left && box.right <= left.right,
      };
    });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await look(page), { colour: true, font: ['12px', '400', true], plain: ['rgba(0, 0, 0, 0)', '0px', '0px'],
        decoration: 'none', cursor: 'pointer', cut: ['ellipsis', true], inside: true });
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('app-state')).color), 'rgb(217, 114, 91)');
      await page.evaluate(() => checkAppUpdate());
      await h.settle(page);
      assert.deepEqual(await look(page), { colour: true, font: ['12px', '400', true], plain: ['rgba(0, 0, 0, 0)', '0px', '0px'],
        decoration: 'underline', cursor: 'pointer', cut: ['ellipsis', false], inside: true });
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('app-state')).color), 'rgb(214, 170, 92)');
    });
  });

  test('focus rings show whole: the skip link at the window corner, the footer control at every width', async () => {
    // 600 px: the narrowest footer, with its smaller links.
    for (const width of [600, ...WIDTHS]) {
      const replies = fx.replies({ app_update_check: { error: 'dns error' } });
      await withPage({ replies, viewport: { width, height: 720 } }, async (page) => {
        await page.keyboard.press('Tab');
        assert.equal(await focused(page), 'a: Skip to mods');
        assert.deepEqual(await ringCut(page), { outline: RING, cut: [] }, `skip link at ${width} px`);
        await page.focus('#help');
        await page.keyboard.press('Shift+Tab');
        assert.equal(await focused(page), "footer state: Couldn't check for app updates: dns error");
        assert.deepEqual(await ringCut(page), { outline: RING, cut: [] }, `footer control at ${width} px`);
      });
    }
  });
});

describe('screen readers', () => {
  test('an error message interrupts; other messages are polite', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      const cases = [['error', 'alert', 'assertive'], ['ok', 'status', 'polite'], ['error', 'alert', 'assertive'],
        ['info', 'status', 'polite']];
      for (const [kind, role, live] of cases) {
        assert.deepEqual(await page.evaluate((k) => {
          const box = showNotice(k, '<p>x</p>');
          return [box.getAttribute('role'), box.getAttribute('aria-live')];
        }, kind), [role, live], kind);
      }
      // A failed action's message goes the same way.
      await page.evaluate(() => { window.__km.setReply('install_mod', { error: 'Permission denied (os error 13)' }); });
      await page.evaluate(() => act('quorral', 'install', "Kelvor's Quorral", null));
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => {
        const box = document.getElementById('notice');
        return [box.className, box.getAttribute('role'), box.getAttribute('aria-live')];
      }), ['notice error', 'alert', 'assertive']);
    });
  });
});
