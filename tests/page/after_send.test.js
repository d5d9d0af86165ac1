// Where the focus goes after a Send: the pressed button makes way for the result (the bug bar is drawn
// anew, a form is replaced by its outcome), so the focus goes to the result's first line, which a screen
// reader then reads; Tab goes on from there. A send the player did not press leaves the focus alone.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const crash = { kind: 'panic', details: 'panicked at src/core/x.cpp:12' };
const targets = (extra = {}) => ({ value: { mods: [['quorral', "Kelvor's Quorral", '1.2.0']], game_running: false,
  last_crash: null, ...extra } });

// The focused element: its box and its text, or "body" when the focus is nowhere.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  const box = el.closest('.notice');
  return `${box ? '#' + box.id + ' ' : ''}${el.tagName.toLowerCase()}: ${el.textContent.trim()}`;
});

// [what is sent, the replies, how it is sent, the focus afterwards].
const CASES = [
  ['bug reports, pressed with Enter', fx.replies({ bug_status: { value: fx.bugQueue() },
    send_bugs: { value: fx.sendResult({ sent: 1, issues: ['received'] }) } }), async (page) => {
    await page.focus('#send-bugs');
    await page.keyboard.press('Enter');
  }, '#notice p: Sent 1 bug report. Thank you.'],
  ['bug reports, clicked, with errors', fx.replies({ bug_status: { value: fx.bugQueue() },
    send_bugs: { value: fx.sendResult({ errors: ['r1: refused'] }) } }), (page) => page.click('#send-bugs'),
  '#notice p: r1: refused'],
  ['bug reports, the send failed', fx.replies({ bug_status: { value: fx.bugQueue() },
    send_bugs: { error: 'connection refused' } }), (page) => page.click('#send-bugs'),
  "#notice p: Can't reach kelvorsmods.com. Check your internet connection, then try again."],
  ['the problem form', fx.replies({ report_targets: targets(),
    report_problem: { value: fx.sendResult({ sent: 1, issues: ['received'] }) } }), async (page) => {
    await page.click('#report-app');
    await h.waitFor(page, () => document.getElementById('rp-text') !== null);
    await page.fill('#rp-text', 'The window froze.');
    await page.focus('#rp-send');
    await page.keyboard.press('Enter');
  }, '#notice p: Thanks, it is filed.'],
  ['the crash report', fx.replies({ report_targets: targets({ last_crash: crash }),
    report_crash: { value: fx.sendResult({ sent: 1 }) } }), async (page) => {
    await h.waitFor(page, () => document.getElementById('cr-send') !== null);
    await page.focus('#cr-send');
    await page.keyboard.press('Enter');
  }, '#notice p: Thanks, the crash report is sent.'],
];

describe('the focus after Send', () => {
  test('goes to the result line, and Tab goes on from there', async () => {
    const seen = [];
    for (const [what, replies, send] of CASES) {
      await withPage({ replies }, async (page) => {
        await send(page);
        await h.settle(page);
        const first = await focused(page);
        await page.keyboard.press('Tab');
        // Tab went on from the message, not from the top of the page.
        seen.push([what, first, await page.evaluate(() => document.activeElement.closest('#notice') === null
          && (document.getElementById('notice').compareDocumentPosition(document.activeElement)
            & Node.DOCUMENT_POSITION_FOLLOWING) !== 0)]);
        assert.deepEqual(page.errors, [], what);
      });
    }
    assert.deepEqual(seen, CASES.map(([what, , , want]) => [what, want, true]));
  });

  test('an automatic send leaves the focus where the player has it', async () => {
    const replies = fx.replies({ bug_status: { value: fx.bugQueue(undefined, { auto_send: true }) },
      send_bugs: { pending: true } });
    await withPage({ replies }, async (page) => {
      await h.waitFor(page, () => window.__km.pendingCount('send_bugs') === 1);
      await page.focus('#refresh');
      await page.evaluate(() => window.__km.settle('send_bugs', { value: { sent: 1, issues: ['received'], errors: [] } }));
      await h.settle(page);
      assert.equal(await page.evaluate(() => document.querySelector('#notice p').textContent),
        'Sent 1 bug report. Thank you.');
      assert.equal(await focused(page), 'button: Refresh');
    });
  });

  test('a failed problem send keeps the focus in the form', async () => {
    const replies = fx.replies({ report_targets: targets(), report_problem: { error: 'Bug service busy' } });
    await withPage({ replies }, async (page) => {
      await page.click('#report-app');
      await h.waitFor(page, () => document.getElementById('rp-text') !== null);
      await page.focus('#rp-send');
      await page.keyboard.press('Enter');
      await h.settle(page);
      assert.equal(await page.evaluate(() => document.getElementById('rp-err').textContent), 'Bug service busy');
      assert.equal(await focused(page), '#notice button: Send');
    });
  });
});
