// The bug report bar: its cases and plurals, the list of what is sent, the auto-send rules, the send
// message, and a failed status.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const SWITCH = 'Always send bug reports when the game is closed';
const SENT_NOTE = 'Each report goes to Kelvor\'s Mods and may become a public issue: your words, the mod version, '
  + 'where you were (zone and map position), your level, class and race, the guide step, and the mod\'s own error '
  + 'messages. Your character name only if you ticked "Include my character name" in game. Never your account name.';

const withQueue = (queue, extra = {}) => fx.replies({ bug_status: { value: queue }, ...extra });
const count = async (page, name) => (await h.commands(page)).filter((n) => n === name).length;
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

function describeBar(page) {
  return page.evaluate(() => {
    const bar = document.getElementById('bugs');
    const send = document.getElementById('send-bugs');
    const auto = document.getElementById('auto-bugs');
    return {
      hidden: bar.classList.contains('hidden'),
      head: bar.querySelector('.bugs-head').textContent,
      send: send && [send.textContent, send.disabled, send.className],
      auto: auto && [auto.closest('label').textContent.trim(), auto.checked, auto.closest('label').className],
      items: Array.from(bar.querySelectorAll('details li')).map((li) => li.innerHTML),
      summary: bar.querySelector('details > summary') && bar.querySelector('details > summary').textContent,
      open: bar.querySelector('details') && bar.querySelector('details').open,
      note: bar.querySelector('details > p') && [bar.querySelector('details > p').className, bar.querySelector('details > p').textContent],
      problems: bar.querySelector('.bugs-problems') && bar.querySelector('.bugs-problems').innerHTML,
    };
  });
}

describe('drawing the bar', () => {
  test('one report, a test report, a long text cut at 160 characters, and the switch', async () => {
    const long = '\u{1F600}'.repeat(159) + 'ab<c>' + 'x'.repeat(36);
    const queue = fx.bugQueue([
      fx.bugMod([fx.bugReport({ text: 'Arrow <wrong>' })]),
      fx.bugMod([fx.bugReport({ test: true, text: long })], { id: 'guide', name: 'Guide & Co' }),
    ]);
    await withPage({ replies: withQueue(queue) }, async (page) => {
      assert.deepEqual(await describeBar(page), {
        hidden: false, head: `2 bug reports ready to sendSend ${SWITCH}`, send: ['Send', false, 'small'],
        auto: [SWITCH, false, 'small auto-bugs'],
        items: ['<b>Kelvor\'s Quorral</b>: Arrow &lt;wrong&gt;',
          `<span class="pill rc">Test</span> <b>Guide &amp; Co</b>: ${'\u{1F600}'.repeat(159)}a...`],
        summary: 'What will be sent', open: false, note: ['small muted', SENT_NOTE], problems: null,
      });
      assert.equal(await count(page, 'send_bugs'), 0);

      await page.evaluate((q) => window.__km.setReply('bug_status', { value: q }), fx.bugQueue());
      await page.evaluate(() => renderBugs(true, true));
      await h.settle(page);
      const one = await describeBar(page);
      assert.deepEqual([one.head, one.send], [`1 bug report ready to sendSend ${SWITCH}`, ['Send', false, 'small']]);
      assert.deepEqual(page.errors, []);
    });
  });

  test('the other cases: only problems, nothing waiting, the game running', async () => {
    const cases = [
      ['unreadable files only', fx.bugQueue([fx.bugMod([], { problems: ['Quorral.lua: bad <token>'] }),
        fx.bugMod([], { id: 'g', problems: ['Guide.lua: missing'] })]),
      { head: `0 bug reports ready to sendSend ${SWITCH}`, send: ['Send', true, 'small'], items: [],
        problems: 'Could not read: Quorral.lua: bad &lt;token&gt;; Guide.lua: missing' }],
      ['nothing waiting', fx.bugQueue([fx.bugMod([])], { auto_send: true }),
        { head: `No bug reports waiting. ${SWITCH}`, send: null, auto: [SWITCH, true, 'small auto-bugs'], summary: null, problems: null }],
      ['the game running', fx.bugQueue([fx.bugMod([fx.bugReport()], { problems: ['x'] })], { game_running: true, auto_send: true }),
        { head: `The game is running. Bug reports you file in game are checked after you close it. ${SWITCH}`,
          send: null, summary: null, problems: null }],
    ];
    await withPage({ replies: withQueue(fx.bugQueue([])) }, async (page) => {
      for (const [name, queue, want] of cases) {
        await page.evaluate((q) => window.__km.setReply('bug_status', { value: q }), queue);
        await page.evaluate(() => renderBugs(true, true));
        await h.settle(page);
        const view = await describeBar(page);
        assert.equal(view.hidden, false, name);
        for (const key of Object.keys(want)) assert.deepEqual(view[key], want[key], `${name}: ${key}`);
      }
      // The game was running: no automatic send, whatever auto_send says.
      assert.equal(await count(page, 'send_bugs'), 0);
      assert.deepEqual(page.errors, []);
    });
  });

  test('a failed bug_status hides the bar; the same status afterwards shows it again', async () => {
    const queue = fx.bugQueue();
    await withPage({ replies: withQueue(queue) }, async (page) => {
      assert.equal((await describeBar(page)).hidden, false);
      await page.evaluate(() => window.__km.setReply('bug_status', { error: 'cannot read SavedVariables' }));
      await focus(page);
      await h.settle(page);
      assert.equal(await page.isVisible('#bugs'), false);
      await page.evaluate((q) => window.__km.setReply('bug_status', { value: q }), queue);
      await focus(page);
      await h.settle(page);
      assert.equal(await page.isVisible('#bugs'), true);
      assert.equal((await describeBar(page)).head, `1 bug report ready to sendSend ${SWITCH}`);
      assert.equal(await count(page, 'bug_status'), 3);
    });
  });
});

describe('sending', () => {
  test('auto-send fires once for a changed status, never after its own send, never for an unchanged one', async () => {
    const queue = fx.bugQueue(undefined, { auto_send: true });
    const replies = withQueue(queue, { send_bugs: { value: fx.sendResult({ sent: 1, issues: ['received'] }) } });
    await withPage({ replies }, async (page) => {
      // The start's forced draw sends; the redraw after the send does not, though the report still waits.
      assert.deepEqual(await h.callsOf(page, 'send_bugs'), [{ id: null }]);
      assert.equal(await count(page, 'bug_status'), 2);
      await focus(page);
      await focus(page);
      await h.settle(page);
      assert.equal(await count(page, 'send_bugs'), 1, 'an unchanged status sends nothing');

      const changed = fx.bugQueue([fx.bugMod([fx.bugReport(), fx.bugReport({ id: 'r2' })])], { auto_send: true });
      await page.evaluate((q) => window.__km.setReply('bug_status', { value: q }), changed);
      await focus(page);
      await h.settle(page);
      assert.equal(await count(page, 'send_bugs'), 2);
      await focus(page);
      await h.settle(page);
      assert.equal(await count(page, 'send_bugs'), 2);
      assert.deepEqual(page.errors, []);
    });
  });

  test('the switch saves the setting and a switch turned on sends at once; a refused save is ignored', async () => {
    const off = fx.bugQueue();
    const on = fx.bugQueue(undefined, { auto_send: true });
    const replies = withQueue(off, { set_auto_send_bugs: { error: 'disk full' }, send_bugs: { pending: true } });
    await withPage({ replies }, async (page) => {
      await page.evaluate((q) => window.__km.setReply('bug_status', { value: q }), on);
      await page.check('#auto-bugs');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'set_auto_send_bugs'), [{ on: true }]);
      assert.deepEqual(await h.callsOf(page, 'send_bugs'), [{ id: null }]);
      assert.equal(await page.isVisible('#notice'), false);
      assert.deepEqual((await describeBar(page)).send, ['Sending...', true, 'small']);

      // A forced redraw while sending keeps the button busy, and a second send is refused.
      await page.evaluate(() => renderBugs(true, true));
      await h.settle(page);
      assert.deepEqual((await describeBar(page)).send, ['Sending...', true, 'small']);
      await page.evaluate(() => sendBugs());
      assert.equal(await count(page, 'send_bugs'), 1);
      await page.evaluate(() => window.__km.settle('send_bugs', { error: 'connection refused' }));
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('notice').className,
        document.querySelector('#notice b').textContent]),
      ['notice error', "Can't reach kelvorsmods.com. Check your internet connection, then try again."]);
      assert.deepEqual((await describeBar(page)).send, ['Send', false, 'small']);
      assert.deepEqual(page.errors, []);
    });
  });

  test('the message after a send: count, shortened issue links, plain texts, errors, nothing', async () => {
    const message = (page) => page.evaluate(() => {
      const box = document.getElementById('notice');
      const clone = box.cloneNode(true);
      clone.querySelector('.close').remove();
      return [box.className, clone.innerHTML];
    });
    const cases = [
      [fx.sendResult({ sent: 3, issues: ['https://github.com/kelvor/quorral/issues/12', 'received',
        'https://github.com/kelvor/guide/issues/3'] }),
      ['notice ok', '<p tabindex="-1"><b>Sent 3 bug reports.</b> Thank you.</p><ul>'
        + '<li><a href="#" class="issue-link" data-url="https://github.com/kelvor/quorral/issues/12">kelvor/quorral/issues/12</a></li>'
        + '<li>received</li>'
        + '<li><a href="#" class="issue-link" data-url="https://github.com/kelvor/guide/issues/3">kelvor/guide/issues/3</a></li></ul>']],
      [fx.sendResult({ sent: 1, issues: ['issue <12>'], errors: ['r2: refused', 'r3: <busy>'] }),
        ['notice error', '<p tabindex="-1"><b>Sent 1 bug report.</b> Thank you.</p><ul><li>issue &lt;12&gt;</li></ul>'
          + '<p>r2: refused<br>r3: &lt;busy&gt;</p>']],
      [fx.sendResult(), ['notice ok', '<p tabindex="-1">Nothing to send.</p>']],
    ];
    // "Send" is pressed, so its result's first line takes the focus, which adds its tab index.
    await withPage({ replies: withQueue(fx.bugQueue()) }, async (page) => {
      for (const [result, want] of cases) {
        await page.evaluate((r) => window.__km.setReply('send_bugs', { value: r }), result);
        await page.click('#send-bugs');
        await h.settle(page);
        assert.deepEqual(await message(page), want);
        if (result.sent === 3) {
          await page.click('#notice a.issue-link');
          await h.settle(page);
          assert.deepEqual(await h.callsOf(page, 'openUrl'), [{ url: 'https://github.com/kelvor/quorral/issues/12' }]);
          assert.equal(page.url(), `${fileEnv.env.server.origin}/index.html`);
        }
      }
      assert.equal(await count(page, 'send_bugs'), 3);
      assert.deepEqual(page.errors, []);
    });
  });

  test('screenshots of the bar and a send message in both palettes', async () => {
    const queue = fx.bugQueue([
      fx.bugMod([fx.bugReport(), fx.bugReport({ id: 'r2', test: true, text: 'Step 14 sends me to the wrong quest giver. '.repeat(6) })],
        { problems: ['KelvorGuide.lua: unexpected symbol near line 12'] }),
    ]);
    const result = fx.sendResult({ sent: 2, issues: ['https://github.com/kelvor/quorral/issues/12', 'received'] });
    for (const scheme of ['dark', 'light']) {
      await withPage({ replies: withQueue(queue, { send_bugs: { value: result } }), colorScheme: scheme }, async (page) => {
        await page.click('#bugs details > summary');
        await page.screenshot({ path: h.outputPath(`bugs-${scheme}.png`) });
        await page.click('#send-bugs');
        await h.settle(page);
        await page.click('#bugs details > summary');
        await page.screenshot({ path: h.outputPath(`bugs-sent-${scheme}.png`) });
        assert.deepEqual(page.errors, []);
      });
    }
  });
});
