// The page as a player meets it: the game folder read again on Refresh and focus, a problem report that
// keeps its words, the focus after an action, menus inside the window, and controls that say why they
// are off and fit the default window.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const MINUTE = 60_000;
const DIR = '/games/World of Warcraft/_classic_beta_';
const count = async (page, name) => (await h.commands(page)).filter((n) => n === name).length;
const focusWindow = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

// What the focus is on, named as a player would point at it.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  if (el.id) return `#${el.id}`;
  const box = el.closest('.notice');
  return `${box ? `${box.id} ` : ''}${el.tagName.toLowerCase()}: ${el.textContent.trim()}`;
});

const gameBar = (page) => page.evaluate(() => {
  const bar = document.getElementById('game');
  const heading = bar.querySelector('h2');
  const installs = Array.from(document.querySelectorAll('article.mod button[data-act="install"]'));
  return {
    heading: heading ? heading.textContent : null,
    paragraph: heading ? bar.querySelector('h2 + p').textContent : null,
    label: bar.querySelector('#game-label') ? 'Game folder' : null,
    installs: installs.map((b) => [b.textContent, b.disabled, b.title, b.getAttribute('aria-label')]),
  };
});

describe('the game folder, read again', () => {
  const gone = fx.gameInfo({ found: false, current: null });
  const notInstalled = fx.catalog([fx.row({ installed_version: null, installed_channel: null })]);
  const MOVED = {
    heading: 'The game folder has moved', paragraph: `${DIR} is not there any more.`, label: null,
    installs: [['Install', true, 'Pick the game folder first', "Install Kelvor's Quorral 1.2.0"]],
  };

  for (const trigger of ['Refresh', 'focus']) {
    test(`a folder that went away shows its panel and no enabled Install after ${trigger}`, async () => {
      await withPage({ replies: fx.replies() }, async (page) => {
        assert.deepEqual((await gameBar(page)).label, 'Game folder');
        await page.evaluate(({ info, list }) => {
          window.__km.setReply('game_info', { value: info });
          window.__km.setReply('load_catalog', { value: list });
        }, { info: gone, list: notInstalled });
        if (trigger === 'Refresh') await page.click('#refresh');
        else await focusWindow(page);
        await h.settle(page);
        assert.deepEqual(await gameBar(page), MOVED);
        // The folder came back: the bar and the list follow at once, without waiting for the recheck time.
        await page.evaluate(() => {
          window.__km.setReply('game_info', { value: JSON.parse(JSON.stringify(window.__km.replies.game_info.value)) });
          window.__km.replies.game_info.value.found = true;
          window.__km.replies.game_info.value.current = window.__km.replies.game_info.value.candidates[0];
        });
        if (trigger === 'Refresh') await page.click('#refresh');
        else await focusWindow(page);
        await h.settle(page);
        assert.deepEqual(await gameBar(page), { heading: null, paragraph: null, label: 'Game folder',
          installs: [['Install', false, 'Download and install 1.2.0 into your AddOns folder', "Install Kelvor's Quorral 1.2.0"]] });
        assert.deepEqual(page.errors, []);
      });
    });
  }

  test('a focus with the folder unchanged redraws nothing and leaves the catalog to its recheck time', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      await page.evaluate(() => {
        document.getElementById('beta-on').drawnBefore = true;
        document.querySelector('article.mod').drawnBefore = true;
      });
      await page.clock.runFor(MINUTE);
      await page.evaluate(() => {
        window.dispatchEvent(new Event('focus'));
        window.dispatchEvent(new Event('focus'));
      });
      await h.settle(page);
      assert.equal(await count(page, 'game_info'), 2, 'one request for the two focus events');
      assert.equal(await count(page, 'load_catalog'), 1);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('beta-on').drawnBefore,
        document.querySelector('article.mod').drawnBefore]), [true, true]);
    });
  });
});

describe('a problem report being written', () => {
  const targets = { value: { mods: [['quorral', "Kelvor's Quorral", '1.2.0']], game_running: false, last_crash: null } };
  const form = (page) => page.evaluate(() => {
    const text = document.getElementById('rp-text');
    const aside = document.getElementById('notice-aside');
    const shown = (el) => !!el && !el.classList.contains('hidden');
    return {
      form: text ? [shown(document.getElementById('notice')), text.value, document.getElementById('rp-target').value,
        document.getElementById('rp-test').checked, Array.from(document.querySelectorAll('#rp-shots .pill'))
          .map((p) => p.firstChild.textContent.trim())] : null,
      aside: shown(aside) ? aside.textContent.replace(/^x/, '') : null,
    };
  });
  const open = async (page) => {
    await page.click('#report-app');
    await h.waitFor(page, () => document.getElementById('rp-text') !== null
      && document.activeElement === document.getElementById('rp-text'));
  };
  const write = async (page) => {
    await open(page);
    await page.selectOption('#rp-target', 'quorral');
    await page.keyboard.type('The arrow points west.');
    await page.check('#rp-test');
    await page.evaluate(() => window.__km.drop(['/shots/a.png']));
  };
  const WRITTEN = [true, 'The arrow points west.', 'quorral', true, ['a.png']];

  // [how the form leaves the box, the player's step, where the focus goes].
  const closings = [
    ['Escape', (page) => page.keyboard.press('Escape'), '#report-app'],
    ['the close button', (page) => page.click('#notice > .close'), '#report-app'],
    ['Refresh', (page) => page.click('#refresh'), '#refresh'],
  ];
  for (const [how, close, focus] of closings) {
    test(`closed by ${how}, the form comes back with its words and screenshots`, async () => {
      await withPage({ replies: fx.replies({ report_targets: targets }) }, async (page) => {
        await write(page);
        await close(page);
        await h.settle(page);
        assert.equal(await page.isVisible('#notice'), false);
        assert.equal(await focused(page), focus);
        await open(page);
        assert.deepEqual(await form(page), { form: WRITTEN, aside: null });
        await page.keyboard.type(' Twice.');
        assert.equal((await form(page)).form[1], 'The arrow points west. Twice.', 'the caret is at the end');
      });
    });
  }

  test('a message that comes meanwhile goes beside the form; Escape hides it first; filing clears the draft', async () => {
    const replies = fx.replies({ report_targets: targets, bug_status: { value: fx.bugQueue([], { auto_send: true }) },
      send_bugs: { value: fx.sendResult({ sent: 1, issues: ['received'] }) },
      report_problem: { value: fx.sendResult({ sent: 1, issues: ['received'] }) } });
    await withPage({ replies }, async (page) => {
      await write(page);
      // The box beside is in the page as a live region before anything goes into it.
      assert.deepEqual(await page.evaluate(() => {
        const aside = document.getElementById('notice-aside');
        return [aside.className, aside.getAttribute('role'), aside.getAttribute('aria-live'), aside.previousElementSibling.id];
      }), ['notice hidden', 'status', 'polite', 'notice']);
      // The game was closed meanwhile: the focus finds a report and sends it by itself.
      await page.evaluate((queue) => window.__km.setReply('bug_status', { value: queue }),
        fx.bugQueue(undefined, { auto_send: true }));
      await focusWindow(page);
      await h.waitFor(page, () => window.__km.commands().includes('send_bugs'));
      await h.settle(page);
      assert.deepEqual(await form(page), { form: WRITTEN, aside: 'Sent 1 bug report. Thank you.received' });
      assert.equal(await focused(page), '#rp-test', 'the focus stays where the player left it');
      await page.keyboard.press('Escape');
      assert.deepEqual(await form(page), { form: WRITTEN, aside: null });
      await page.click('#rp-send');
      await h.settle(page);
      assert.equal(await page.evaluate(() => document.getElementById('notice').textContent), 'xThanks, it is filed.');
      await open(page);
      assert.deepEqual(await form(page), { form: [true, '', 'app', false, []], aside: null });
      assert.deepEqual(page.errors, []);
    });
  });
});

describe('the focus after an action', () => {
  const done = { value: { outcome: { old_version: null, new_version: '1.2.0', restart_needed: false }, note: null,
    changelog: null } };
  const reinstall = async (page) => {
    await page.click('details.more > summary');
    await page.click('details.more .menu button:text-is("Reinstall")');
  };

  // [case, the install's answer, a step while it runs, the focus after the redraw, the next stop on Tab].
  const cases = [
    ['done', done, null, "notice p: Kelvor's Quorral 1.2.0 installed. Type /reload in game.", '#back-to-mods'],
    ['done with notes', { value: { ...done.value, changelog: 'New:\n- Maps' } }, null,
      "notice p: Kelvor's Quorral 1.2.0 installed. Type /reload in game.", "notice summary: What's new"],
    ['failed', { error: 'Permission denied (os error 13)' }, null, "notice p: Kelvor's Quorral:",
      null],
    ['done, its message closed before the list came back', done, (page) => page.click('#notice > .close'),
      'summary: ...', null],
  ];
  for (const [what, answer, meanwhile, focus, next] of cases) {
    test(`an install ${what}: the focus goes to its result`, async () => {
      await withPage({ replies: fx.replies({ install_mod: { pending: true } }) }, async (page) => {
        await reinstall(page);
        await h.waitFor(page, () => window.__km.pendingCount('install_mod') === 1);
        await page.evaluate(() => window.__km.setReply('load_catalog', { pending: true }));
        await page.evaluate((a) => window.__km.settle('install_mod', a), answer);
        await h.waitFor(page, () => window.__km.pendingCount('load_catalog') === 1);
        if (meanwhile) await meanwhile(page);
        await page.evaluate((list) => window.__km.settle('load_catalog', { value: list }), fx.catalog());
        await h.settle(page);
        assert.equal(await focused(page), focus);
        if (next) {
          await page.keyboard.press('Tab');
          assert.equal(await focused(page), next);
        }
      });
    });
  }

  test('a card with a primary button gets it back when the message was closed', async () => {
    const row = fx.row({ installed_version: '1.1.0', update_available: true });
    await withPage({ replies: fx.replies({ load_catalog: { value: fx.catalog([row]) }, install_mod: { pending: true } }) },
      async (page) => {
        await page.click('article.mod button.primary');
        await h.waitFor(page, () => window.__km.pendingCount('install_mod') === 1);
        await page.evaluate(() => window.__km.setReply('load_catalog', { pending: true }));
        await page.evaluate((a) => window.__km.settle('install_mod', a), done);
        await h.waitFor(page, () => window.__km.pendingCount('load_catalog') === 1);
        await page.click('#notice > .close');
        await page.evaluate((list) => window.__km.settle('load_catalog', { value: list }), fx.catalog([row]));
        await h.settle(page);
        assert.equal(await focused(page), 'button: Update to 1.2.0');
      });
  });
});

describe('menus', () => {
  const rows = ['a', 'b', 'c', 'd', 'e'].map((id) => fx.row({ id, name: `Mod ${id}`, backup_version: '1.1.0',
    homepage: 'https://kelvorsmods.com/m/' }));
  // Where the open menu's panel is, against the window and the footer.
  const panel = (page, id) => page.evaluate((which) => {
    const menu = document.querySelector(`article.mod[data-id="${which}"] details.more`);
    const box = menu.querySelector('.menu').getBoundingClientRect();
    const floor = document.querySelector('footer.bar').getBoundingClientRect().top;
    return { inside: box.top >= 0 && box.bottom <= floor, up: menu.classList.contains('up') };
  }, id);

  for (const viewport of [{ width: 800, height: 600 }, { width: 980, height: 720 }]) {
    test(`at ${viewport.width} x ${viewport.height} every menu opens inside the window, above the footer`, async () => {
      await withPage({ replies: fx.replies({ load_catalog: { value: fx.catalog(rows) } }), viewport }, async (page) => {
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.click('article.mod[data-id="e"] details.more > summary');
        await h.settle(page);
        assert.deepEqual(await panel(page, 'e'), { inside: true, up: true }, 'the last card, at the bottom');
        await page.keyboard.press('Escape');
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.click('article.mod[data-id="a"] details.more > summary');
        await h.settle(page);
        assert.deepEqual(await panel(page, 'a'), { inside: true, up: false }, 'the first card, at the top');
      });
    });
  }
});

describe('the default window', () => {
  const oneLine = (page, selector) => page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const height = parseFloat(getComputedStyle(el).lineHeight);
    return { lines: Math.round(el.getBoundingClientRect().height / height), cut: el.scrollWidth > el.clientWidth };
  }, selector);

  test('at 980 x 720 the game bar label and the footer note keep one whole line, with a long folder and a failed check', async () => {
    const dir = '/home/player/Games/battlenet/drive_c/Program Files (x86)/World of Warcraft/_classic_beta_';
    const replies = fx.replies({ game_info: { value: fx.gameInfo({ game_dir: dir, addons_dir: `${dir}/Interface/AddOns` }) },
      app_update_check: { error: 'https://kelvorsmods.com/app/latest.json: error sending request: dns error: no such host' } });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await oneLine(page, '#game-label'), { lines: 1, cut: false });
      assert.deepEqual(await oneLine(page, '.bar-note'), { lines: 1, cut: false });
      assert.equal(await page.evaluate(() => {
        const note = document.querySelector('.bar-note').getBoundingClientRect();
        const left = document.querySelector('.bar-left').getBoundingClientRect();
        const links = document.querySelector('.bar-links').getBoundingClientRect();
        return left.right <= note.left && note.right <= links.left;
      }), true, 'the note sits whole between the state and the links');
    });
  });
});
