// The companion block: its states, the brain row, the last exit, its controls and the poll's redraw rules.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const companionRows = () => [fx.row({ has_companion: true })];
const withCompanion = (extra = {}) => fx.replies({ load_catalog: { value: fx.catalog(companionRows()) }, ...extra });
const brain = (overrides) => ({ mode: 'off', state: 'off', progress: null, model: null, ready: false, error: null, ...overrides });

// What the block shows, piece by piece.
function describeBlock(page) {
  return page.evaluate(() => {
    const block = document.getElementById('comp-quorral');
    const brainRow = block.querySelector('.brain');
    return {
      pills: Array.from(block.querySelectorAll('.pill')).map((p) => [p.className, p.textContent]),
      buttons: Array.from(block.querySelectorAll('button')).map((b) => [b.textContent, b.className, b.title, b.disabled]),
      links: Array.from(block.querySelectorAll('a')).map((a) => a.textContent),
      texts: Array.from(block.querySelectorAll(':scope > span.small, :scope > p')).map((e) => [e.className, e.textContent]),
      brain: brainRow && [brainRow.querySelector('.brain-text').textContent, brainRow.querySelector('label').textContent.trim(),
        brainRow.querySelector('input').checked],
      log: block.querySelector('details.comp-log') && [block.querySelector('details.comp-log summary').textContent,
        block.querySelector('details.comp-log pre').textContent],
      note: block.querySelector('.comp-note[role="status"]') !== null,
      head: block.firstElementChild && block.firstElementChild.outerHTML,
    };
  });
}

const draw = (page, status) => page.evaluate((s) => renderCompanion('quorral', s), status);

describe('drawing the block', () => {
  test('the brain text table and the switch', async () => {
    const cases = [
      [brain({ state: 'downloading', progress: 42 }), 'downloading 42%', false],
      [brain({ mode: 'local', state: 'downloading', progress: 150 }), 'downloading 100%', true],
      [brain({ state: 'downloading', progress: null }), 'downloading 0%', false],
      [brain({ state: 'downloading', progress: '7' }), 'downloading 0%', false],
      [brain({ mode: 'local', state: 'ready', model: 'qwen2.5-3b' }), 'on this computer, qwen2.5-3b, ready', true],
      [brain({ mode: 'local', state: 'idle' }), 'on this computer, model, ready when needed', true],
      [brain({ mode: 'local', state: 'starting', model: '<m>' }), 'on this computer, <m>, starting', true],
      [brain({ mode: 'server', state: 'ready', ready: true }), 'my own server, ready', false],
      [brain({ mode: 'server', state: 'off', ready: false }), 'my own server, waiting', false],
      [brain({ mode: 'local', state: 'error', error: 'out of memory' }), 'could not start: out of memory', true],
      [brain({ state: 'error' }), 'could not start', false],
      [brain({ mode: 'local', state: 'off' }), 'off', false],
      [brain({ mode: 'local', state: 'unheard-of' }), 'off', true],
      [null, 'off', false],
      [undefined, 'off', false],
    ];
    await withPage({ replies: withCompanion({ companion_status: { pending: true } }) }, async (page) => {
      for (const [value, text, ticked] of cases) {
        const status = fx.companionStatus();
        if (value === undefined) delete status.brain;
        else status.brain = value;
        await draw(page, status);
        const view = await describeBlock(page);
        assert.deepEqual(view.brain, [`Kelvor's brain: ${text}`, 'Let Kelvor think on this computer', ticked],
          JSON.stringify(value));
      }
      assert.deepEqual(page.errors, []);
    });
  });

  test('the four states, the notes and the last exit', async () => {
    const stop = ['Stop', 'small ghost', 'Stop the companion app', false];
    const start = ['Start', 'small', 'Start the companion app, which plans your route on this computer', false];
    const cases = [
      ['restarting wins over running', { restarting: true, running: true, ours: true },
        { pills: [['pill warn', 'Restarting']], buttons: [stop], links: [], texts: [] }],
      ['starting, before it runs', { starting: true },
        { pills: [['pill warn', 'Starting...']], buttons: [stop], links: [], texts: [] }],
      ['starting, running and waiting for its page', { starting: true, running: true, ours: true },
        { pills: [['pill warn', 'Starting...']], buttons: [stop], links: [], texts: [] }],
      ['running, ours', { running: true, ours: true },
        { pills: [['pill ok', 'Running']], buttons: [stop], links: ['Open companion window'], texts: [] }],
      ['running elsewhere', { running: true, ours: false },
        { pills: [['pill ok', 'Running']], buttons: [], links: ['Open companion window'],
          texts: [['small muted', '(started outside this app)']] }],
      ['needs Python', { needs_python: true, python: null, python_problem: 'No Python 3.10 or newer was found.' },
        { pills: [['pill bad', 'Needs Python']], buttons: [], links: ['Get Python'],
          texts: [['small comp-python', 'No Python 3.10 or newer was found.']] }],
      ['needs Python but one is set', { needs_python: true, python_problem: 'old' },
        { pills: [['pill', 'Stopped']], buttons: [start], links: [], texts: [['small muted', 'Python 3.12.4']] }],
      ['stopped, port taken, no Python', { python: null, port_taken_by: 'Other <app>' },
        { pills: [['pill', 'Stopped']], buttons: [start], links: [],
          texts: [['small muted comp-port', 'Its usual address is in use by Other <app>, so it will start on the next free port.']] }],
      ['note and unclean exit: the note alone, and the log', {
        note: 'It was restarted after it stopped.',
        last_exit: { reason: 'ended with code 1', clean: false, tail: ['Traceback:', '  boom <x>'] } },
      { pills: [['pill', 'Stopped']], buttons: [start], links: [],
        texts: [['small muted', 'Python 3.12.4'], ['small comp-note', 'It was restarted after it stopped.']],
        log: ['What it wrote last', 'Traceback:\n  boom <x>'], note: true }],
      ['unclean exit without a note or lines', { last_exit: { reason: 'was killed by signal 9', clean: false, tail: [] } },
        { pills: [['pill', 'Stopped']], buttons: [start], links: [],
          texts: [['small muted', 'Python 3.12.4'], ['small comp-note', 'Its last run was killed by signal 9.']], log: null }],
      ['a clean exit says nothing', { last_exit: { reason: 'ended', clean: true, tail: ['bye'] } },
        { pills: [['pill', 'Stopped']], buttons: [start], links: [], texts: [['small muted', 'Python 3.12.4']], log: null }],
    ];
    await withPage({ replies: withCompanion({ companion_status: { pending: true } }) }, async (page) => {
      for (const [name, overrides, want] of cases) {
        await draw(page, fx.companionStatus(overrides));
        const view = await describeBlock(page);
        assert.equal(view.head, '<b>Companion</b>', name);
        for (const key of Object.keys(want)) assert.deepEqual(view[key], want[key], `${name}: ${key}`);
      }
      assert.deepEqual(page.errors, []);
    });
  });

  test('a failed status shows its text; the poll redraws only a status that looks different', async () => {
    const unclean = fx.companionStatus({ last_exit: { reason: 'ended with code 1', clean: false, tail: ['line'] } });
    const replies = withCompanion({ companion_status: [{ error: 'quorral has no <companion>' }, { value: unclean }] });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await page.evaluate(() => document.getElementById('comp-quorral').innerHTML),
        '<p class="muted">quorral has no &lt;companion&gt;</p>');
      await page.clock.runFor(5000);
      await h.settle(page);
      await page.click('#comp-quorral details.comp-log summary');
      await page.focus('#comp-quorral button');
      await page.evaluate(() => { document.getElementById('comp-quorral').firstElementChild.mark = 1; });

      // The same status again: the open log stays open, the focus stays, nothing is replaced.
      await page.clock.runFor(5000);
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => {
        const block = document.getElementById('comp-quorral');
        return [block.querySelector('details.comp-log').open, document.activeElement.textContent, block.firstElementChild.mark];
      }), [true, 'Start', 1]);

      await page.evaluate((s) => window.__km.setReply('companion_status', { value: s }), fx.companionStatus({ running: true }));
      await page.clock.runFor(5000);
      await h.settle(page);
      assert.deepEqual((await describeBlock(page)).pills, [['pill ok', 'Running']]);
      assert.equal((await h.callsOf(page, 'companion_status')).length, 4);

      // Hidden window or a running mod action: no status is asked for at all.
      await page.evaluate(() => { pageState.busy = true; });
      await page.clock.runFor(15000);
      await page.evaluate(() => {
        pageState.busy = false;
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      });
      await page.clock.runFor(15000);
      await h.settle(page);
      assert.equal((await h.callsOf(page, 'companion_status')).length, 4);
      assert.deepEqual(page.errors, []);
    });
  });
});

const focusedLabel = (page) => page.evaluate(() => document.activeElement && document.activeElement.getAttribute('aria-label'));
const STOP_LABEL = "Stop the companion for Kelvor's Quorral";
const START_LABEL = "Start the companion for Kelvor's Quorral";

describe('controls', () => {
  test('Start shows the start under way with its Stop at once; no status offers Start again until it ends', async () => {
    const replies = withCompanion({ companion_status: { value: fx.companionStatus() }, companion_start: { pending: true } });
    await withPage({ replies }, async (page) => {
      await page.focus('#comp-quorral button[data-comp="start"]');
      await page.keyboard.press('Enter');
      await h.settle(page);
      const starting = { pills: [['pill warn', 'Starting...']], buttons: [['Stop', 'small ghost', 'Stop the companion app', false]] };
      const view = async () => {
        const seen = await describeBlock(page);
        return { pills: seen.pills, buttons: seen.buttons,
          brain: await page.evaluate(() => document.querySelector('#comp-quorral input.brain-switch').disabled) };
      };
      assert.deepEqual(await view(), { ...starting, brain: true });
      assert.equal(await focusedLabel(page), STOP_LABEL);
      // The polls meanwhile: one that the core answered before the start began, then one during it.
      for (const status of [fx.companionStatus(), fx.companionStatus({ starting: true })]) {
        await page.evaluate((st) => window.__km.setReply('companion_status', { value: st }), status);
        await page.clock.runFor(5000);
        await h.settle(page);
        assert.deepEqual(await view(), { ...starting, brain: true });
        assert.equal(await focusedLabel(page), STOP_LABEL);
      }
      await page.evaluate((st) => window.__km.settle('companion_start', { value: st }),
        fx.companionStatus({ running: true, ours: true }));
      await h.settle(page);
      assert.deepEqual(await view(), { pills: [['pill ok', 'Running']], buttons: starting.buttons, brain: false });
      assert.equal(await focusedLabel(page), STOP_LABEL);
      assert.deepEqual(await h.callsOf(page, 'companion_start'), [{ id: 'quorral' }]);
      assert.deepEqual(page.errors, []);
    });
  });

  test('Stop during the start ends it: Start comes back once, and the start\'s late answer draws nothing else', async () => {
    const replies = withCompanion({ companion_status: { value: fx.companionStatus() }, companion_start: { pending: true },
      companion_stop: { value: fx.companionStatus() } });
    await withPage({ replies }, async (page) => {
      await page.click('#comp-quorral button[data-comp="start"]');
      await h.settle(page);
      await page.click('#comp-quorral button[data-comp="stop"]');
      await h.settle(page);
      const stopped = [['Start', 'small', 'Start the companion app, which plans your route on this computer', false]];
      assert.deepEqual((await describeBlock(page)).pills, [['pill', 'Stopped']]);
      assert.deepEqual((await describeBlock(page)).buttons, stopped);
      assert.equal(await focusedLabel(page), START_LABEL);
      await page.evaluate((st) => window.__km.settle('companion_start', { value: st }), fx.companionStatus());
      await h.settle(page);
      assert.deepEqual((await describeBlock(page)).buttons, stopped);
      assert.deepEqual(await h.callsOf(page, 'companion_stop'), [{ id: 'quorral' }]);
      assert.deepEqual(page.errors, []);
    });
  });

  test('a failed Start shows the error and leaves working buttons, even when the fresh status is the same', async () => {
    const stopped = fx.companionStatus();
    const replies = withCompanion({
      companion_status: { value: stopped },
      companion_start: [{ pending: true }, { error: 'Connection refused (os error 111)' }],
    });
    await withPage({ replies }, async (page) => {
      await page.click('#comp-quorral button[data-comp="start"]');
      await h.settle(page);
      assert.deepEqual((await describeBlock(page)).buttons.map((b) => [b[0], b[3]]), [['Stop', false]]);
      await page.evaluate(() => window.__km.settle('companion_start', { error: 'Connection refused (os error 111)' }));
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('notice').className,
        document.querySelector('#notice b').textContent]),
      ['notice error', "Can't reach kelvorsmods.com. Check your internet connection, then try again."]);
      assert.deepEqual(await h.callsOf(page, 'companion_status'), [{ id: 'quorral' }, { id: 'quorral' }]);
      assert.deepEqual(await h.callsOf(page, 'companion_start'), [{ id: 'quorral' }]);
      assert.deepEqual((await describeBlock(page)).buttons, [
        ['Start', 'small', 'Start the companion app, which plans your route on this computer', false]]);

      // The same with a failing second attempt: the buttons come back again.
      await page.click('#comp-quorral button[data-comp="start"]');
      await h.settle(page);
      assert.deepEqual((await describeBlock(page)).buttons.map((b) => b[3]), [false]);
      assert.deepEqual(page.errors, []);
    });
  });

  test('Stop and the brain switch draw their replies; open and Get Python', async () => {
    const running = fx.companionStatus({ running: true, ours: true });
    const thinking = fx.companionStatus({ running: true, ours: true,
      brain: brain({ mode: 'local', state: 'starting', model: 'qwen' }) });
    const replies = withCompanion({
      companion_status: { value: running },
      companion_set_brain: [{ value: thinking }, { error: 'The companion did not answer.' }],
      companion_stop: { value: fx.companionStatus() },
      open_companion_page: [{ error: 'no window' }, { value: null }],
    });
    await withPage({ replies }, async (page) => {
      await page.check('#comp-quorral input.brain-switch');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'companion_set_brain'), [{ id: 'quorral', enabled: true }]);
      assert.deepEqual((await describeBlock(page)).brain,
        ["Kelvor's brain: on this computer, qwen, starting", 'Let Kelvor think on this computer', true]);

      // A refused switch: the message, then the fresh status with every control usable.
      await page.uncheck('#comp-quorral input.brain-switch');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'companion_set_brain'),
        [{ id: 'quorral', enabled: true }, { id: 'quorral', enabled: false }]);
      assert.equal(await page.evaluate(() => document.querySelector('#notice p').textContent), 'The companion did not answer.');
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#comp-quorral button, #comp-quorral input'))
        .map((c) => [c.tagName, c.disabled, c.type === 'checkbox' ? c.checked : null])),
      [['BUTTON', false, null], ['INPUT', false, false]]);

      await page.click('#comp-quorral a.comp-open');
      await h.settle(page);
      assert.equal(await page.evaluate(() => document.querySelector('#notice p').textContent), 'no window');
      await page.click('#comp-quorral a.comp-open');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'open_companion_page'), [{ id: 'quorral' }, { id: 'quorral' }]);
      assert.equal(page.url(), `${fileEnv.env.server.origin}/index.html`);

      await page.click('#comp-quorral button[data-comp="stop"]');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'companion_stop'), [{ id: 'quorral' }]);
      assert.deepEqual((await describeBlock(page)).pills, [['pill', 'Stopped']]);

      await draw(page, fx.companionStatus({ needs_python: true, python: null, python_problem: 'none found' }));
      await page.click('#comp-quorral a.comp-get-python');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'openUrl'), [{ url: 'https://www.python.org/downloads/' }]);
      assert.deepEqual(page.errors, []);
    });
  });

  test('Start and Stop name their mod for screen readers', async () => {
    const rows = [fx.row({ has_companion: true }), fx.row({ id: 'atlas', name: 'Atlas & "Maps" <b>', has_companion: true })];
    const replies = fx.replies({ load_catalog: { value: fx.catalog(rows) }, companion_status: { value: fx.companionStatus() } });
    // Each control as assistive technology names it: the accessible name, and the role's element count.
    const named = (page, name) => page.getByRole('button', { name, exact: true }).count();
    await withPage({ replies }, async (page) => {
      await h.waitFor(page, () => document.querySelectorAll('.companion button[data-comp="start"]').length === 2);
      assert.deepEqual([await named(page, "Start the companion for Kelvor's Quorral"),
        await named(page, 'Start the companion for Atlas & "Maps" <b>'), await named(page, 'Start')], [1, 1, 0]);
      const states = [['running', { running: true, ours: true }], ['restarting', { restarting: true }]];
      for (const [what, status] of states) {
        await page.evaluate(([i, s]) => renderCompanion(i, s), ['atlas', fx.companionStatus(status)]);
        assert.deepEqual([await named(page, 'Stop the companion for Atlas & "Maps" <b>'), await named(page, 'Stop')],
          [1, 0], what);
      }
      // The visible word stays what it was.
      assert.equal(await page.evaluate(() => document.querySelector('#comp-atlas button[data-comp="stop"]').textContent), 'Stop');
      assert.deepEqual(page.errors, []);
    });
  });

  test('screenshots of the block in both palettes', async () => {
    const rows = [
      fx.row({ has_companion: true }),
      fx.row({ id: 'guide', name: "Kelvor's Guide", has_companion: true }),
      fx.row({ id: 'atlas', name: "Kelvor's Atlas", has_companion: true }),
      fx.row({ id: 'ledger', name: "Kelvor's Ledger", has_companion: true }),
    ];
    const statuses = {
      quorral: fx.companionStatus({ running: true, ours: true, note: 'It was restarted after it stopped.',
        brain: brain({ mode: 'local', state: 'ready', model: 'qwen2.5-3b' }),
        last_exit: { reason: 'ended with code 1', clean: false, tail: ['Traceback (most recent call last):', '  KeyError: zone'] } }),
      guide: fx.companionStatus({ needs_python: true, python: null,
        python_problem: 'No Python 3.10 or newer was found on this computer.' }),
      atlas: fx.companionStatus({ port_taken_by: 'another program', brain: brain({ state: 'downloading', progress: 37 }) }),
      ledger: fx.companionStatus({ starting: true }),
    };
    for (const scheme of ['dark', 'light']) {
      const replies = fx.replies({ load_catalog: { value: fx.catalog(rows) }, companion_status: { pending: true } });
      await withPage({ replies, colorScheme: scheme }, async (page) => {
        for (const [id, status] of Object.entries(statuses)) {
          await page.evaluate(([i, s]) => renderCompanion(i, s), [id, status]);
        }
        await page.click('#comp-quorral details.comp-log summary');
        await page.screenshot({ path: h.outputPath(`companion-${scheme}.png`), fullPage: true });
        await page.setViewportSize({ width: 700, height: 720 });
        await page.screenshot({ path: h.outputPath(`companion-${scheme}-narrow.png`), fullPage: true });
        assert.deepEqual(page.errors, []);
      });
    }
  });
});
