// The problem report form (targets, errors row, screenshots, send) and the crash report offer at start.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const SHOTS_EMPTY = 'or drop a PNG or JPEG on this window (up to 2)';
const targets = (overrides = {}) => ({
  mods: [['quorral', "Kelvor's Quorral", '1.2.0'], ['guide', 'Guide <b>', '0.3.1']], game_running: false, last_crash: null,
  ...overrides,
});
// The start's crash offer asks report_targets first; the form's own call gets the second reply.
const withTargets = (forForm, extra = {}) => fx.replies({
  report_targets: [{ value: targets() }, { value: forForm }], ...extra,
});

async function openForm(page) {
  await page.click('#report-app');
  await h.waitFor(page, () => document.getElementById('rp-shots') !== null);
}

const shots = (page) => page.evaluate(() => {
  const line = document.getElementById('rp-shots');
  return [line.textContent, Array.from(line.querySelectorAll('.pill')).map((p) => p.firstChild.textContent.trim())];
});

describe('problem form', () => {
  test('targets, the errors row and its game-running words, and the focus', async () => {
    await withPage({ replies: withTargets(targets({ game_running: true })) }, async (page) => {
      await openForm(page);
      const form = await page.evaluate(() => {
        const box = document.getElementById('notice');
        return {
          kind: box.className,
          heading: box.querySelector('h2').textContent,
          label: box.querySelector('label[for="rp-target"]').textContent,
          options: Array.from(box.querySelectorAll('#rp-target option')).map((o) => [o.value, o.textContent]),
          area: [document.getElementById('rp-text').rows, document.getElementById('rp-text').placeholder],
          shot: [document.getElementById('rp-shot').textContent, document.getElementById('rp-shot').className,
            document.getElementById('rp-shot').title],
          errors: [document.getElementById('rp-errors-row').className, document.getElementById('rp-errors').checked,
            document.getElementById('rp-errors-row').textContent.trim()],
          test: [document.getElementById('rp-test').checked, document.getElementById('rp-test').closest('label').textContent.trim()],
          send: document.getElementById('rp-send').textContent,
          err: document.getElementById('rp-err').outerHTML,
          privacy: box.querySelector('#rp-err + p').textContent,
          focused: document.activeElement.id,
        };
      });
      assert.deepEqual(form, {
        kind: 'notice info', heading: 'Report a problem', label: "What's the problem with?",
        options: [['app', "Kelvor's Mods (this launcher)"], ['quorral', "Kelvor's Quorral 1.2.0"], ['guide', 'Guide <b> 0.3.1'],
          ['unsure', 'In game, not sure which mod']],
        area: [5, 'What happened, and what did you expect?'],
        shot: ['Add a screenshot', 'small ghost', 'Attach a screenshot to the report'],
        errors: ['row hidden', true, "Include the mod's recent error messages (close the game first so they can be read)"],
        test: [false, 'This is a test report'], send: 'Send', err: '<p class="err-line" id="rp-err"></p>',
        // The page runs on Linux here, and names the system the report carries.
        privacy: 'It may become a public issue. It includes your words, the app and mod versions, your Linux '
          + 'version, and any error messages you chose to include; never your account or character name. '
          + "If Kelvor's Mods itself won't open, report it at kelvorsmods.com/bug",
        focused: 'rp-text',
      });
      assert.deepEqual(await shots(page), [SHOTS_EMPTY, []]);
      await page.selectOption('#rp-target', 'guide');
      assert.equal(await page.isVisible('#rp-errors-row'), true);
      await page.selectOption('#rp-target', 'app');
      assert.equal(await page.isVisible('#rp-errors-row'), false);
      await page.click('#notice a#rp-bug');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'openUrl'), [{ url: 'https://kelvorsmods.com/bug' }]);
      assert.deepEqual(page.errors, []);
    });
  });

  test('a refused report_targets still opens the form; the game closed gives the short errors label', async () => {
    const replies = fx.replies({ report_targets: [{ value: targets() }, { error: 'busy' }, { value: targets() }] });
    await withPage({ replies }, async (page) => {
      await openForm(page);
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#rp-target option')).map((o) => o.value)),
        ['app', 'unsure']);
      assert.equal(await page.evaluate(() => document.getElementById('rp-errors-row').textContent.trim()),
        "Include the mod's recent error messages");
    });
  });

  test('screenshots: two at most, PNG or JPEG by name in any case, no doubles, removable, dropped or picked', async () => {
    await withPage({ replies: withTargets(targets()), filePick: 'C:\\Shots\\A.JPEG' }, async (page) => {
      await openForm(page);
      await page.evaluate(() => window.__km.drop(['/p/one.png', '/p/anim.gif', '/p/one.png', '/p/noext', '/p/two.PnG', '/p/three.png']));
      assert.deepEqual(await shots(page), ['one.png x two.PnG x', ['one.png', 'two.PnG']]);
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#rp-shots a.shot-x'))
        .map((a) => [a.textContent, a.getAttribute('aria-label')])), [['x', 'Remove one.png'], ['x', 'Remove two.PnG']]);

      await page.click('#rp-shots a.shot-x');
      assert.deepEqual((await shots(page))[1], ['two.PnG']);
      assert.equal(page.url(), `${fileEnv.env.server.origin}/index.html`);
      await page.evaluate(() => window.__km.drop(['/p/shot.gif']));
      assert.deepEqual((await shots(page))[1], ['two.PnG']);

      await page.click('#rp-shot');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'pickFiles'),
        [{ title: 'Choose a screenshot', multiple: true, filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg'] }] }]);
      assert.deepEqual((await shots(page))[1], ['two.PnG', 'A.JPEG']);

      await page.click('#rp-shots a.shot-x');
      await page.click('#rp-shots a.shot-x');
      assert.deepEqual(await shots(page), [SHOTS_EMPTY, []]);

      // Cancelling the picker adds nothing; an event without a list adds nothing.
      await page.evaluate(() => { window.__km.filePick = null; });
      await page.click('#rp-shot');
      await page.evaluate(() => window.__km.drop(undefined));
      await h.settle(page);
      assert.deepEqual(await shots(page), [SHOTS_EMPTY, []]);

      // Another message goes beside the form, which still takes drops; once the form is closed, drops are
      // ignored, and the form opens again with the screenshots it held.
      await page.evaluate(() => window.__km.drop(['/p/a.jpg']));
      await page.evaluate(() => showNotice('info', '<p>other</p>'));
      await page.evaluate(() => window.__km.drop(['/p/b.jpg']));
      assert.deepEqual(await page.evaluate(() => reportShots), ['/p/a.jpg', '/p/b.jpg']);
      await page.click('#notice > .close');
      await page.evaluate(() => window.__km.drop(['/p/c.jpg']));
      assert.deepEqual(await page.evaluate(() => reportShots), ['/p/a.jpg', '/p/b.jpg']);
      await openForm(page);
      assert.deepEqual((await shots(page))[1], ['a.jpg', 'b.jpg']);
      assert.deepEqual(page.errors, []);
    });
  });

  test('sending: includeErrors only for a mod, the filed message, and a failure that keeps the form', async () => {
    const filed = (issue) => ({ value: fx.sendResult({ sent: 1, issues: issue === undefined ? [] : [issue], errors: [] }) });
    const replies = withTargets(targets(), {
      report_problem: [
        { error: 'Permission denied (os error 13) <raw>' },
        filed('https://github.com/kelvor/quorral/issues/7'),
        filed('received'), filed(undefined), { value: fx.sendResult({ issues: ['stored until the tracker is set up'],
          errors: ['screenshot 2: too large'] }) },
      ],
    });
    await withPage({ replies }, async (page) => {
      await openForm(page);
      await page.fill('#rp-text', 'The window <b>froze</b>.');
      await page.check('#rp-test');
      await page.evaluate(() => window.__km.drop(['/p/one.png']));
      await page.click('#rp-send');
      await h.settle(page);
      // Target "app": the ticked errors box is not sent.
      assert.deepEqual(await h.callsOf(page, 'report_problem'), [{ target: 'app', text: 'The window <b>froze</b>.', test: true,
        includeErrors: false, screenshots: ['/p/one.png'] }]);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('rp-err').textContent,
        document.getElementById('rp-err').children.length, document.getElementById('rp-send').disabled,
        document.getElementById('rp-text').value, document.getElementById('notice').className]),
      ['Permission denied (os error 13) <raw>', 0, false, 'The window <b>froze</b>.', 'notice info']);
      assert.deepEqual((await shots(page))[1], ['one.png']);

      await page.selectOption('#rp-target', 'quorral');
      await page.click('#rp-send');
      await h.settle(page);
      assert.deepEqual((await h.callsOf(page, 'report_problem'))[1], { target: 'quorral', text: 'The window <b>froze</b>.',
        test: true, includeErrors: true, screenshots: ['/p/one.png'] });
      const message = () => page.evaluate(() => {
        const clone = document.getElementById('notice').cloneNode(true);
        clone.querySelector('.close').remove();
        return [document.getElementById('notice').className, clone.innerHTML];
      });
      // The line takes the focus, which adds its tab index.
      assert.deepEqual(await message(), ['notice ok', '<p tabindex="-1"><b>Thanks, it is filed</b> <a href="#" class="issue-link" '
        + 'data-url="https://github.com/kelvor/quorral/issues/7">kelvor/quorral/issues/7</a>.</p>']);
      await page.click('#notice a.issue-link');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'openUrl'), [{ url: 'https://github.com/kelvor/quorral/issues/7' }]);

      const more = [
        ['notice ok', '<p tabindex="-1"><b>Thanks, it is filed</b>.</p>'],
        ['notice ok', '<p tabindex="-1"><b>Thanks, it is filed</b>.</p>'],
        ['notice ok', '<p tabindex="-1"><b>Thanks, it is filed</b> (stored until the tracker is set up).</p>'
          + '<p class="small">screenshot 2: too large</p>'],
      ];
      for (const want of more) {
        await openForm(page);
        await page.selectOption('#rp-target', 'unsure');
        await page.uncheck('#rp-errors');
        await page.click('#rp-send');
        await h.settle(page);
        assert.deepEqual(await message(), want);
      }
      assert.deepEqual((await h.callsOf(page, 'report_problem')).slice(2).map((a) => [a.target, a.includeErrors, a.screenshots]),
        [['unsure', false, []], ['unsure', false, []], ['unsure', false, []]]);
      assert.deepEqual(page.errors, []);
    });
  });
});

describe('crash offer', () => {
  const crash = { kind: 'panic', details: 'panicked at src/core/x.cpp:12\n<stack>' };

  test('no crash recorded: no offer at start', async () => {
    await withPage({ replies: fx.replies({ report_targets: { value: targets() } }) }, async (page) => {
      await h.waitFor(page, () => window.__km.commands().includes('report_targets'));
      await h.settle(page);
      assert.equal(await page.isVisible('#notice'), false);
      assert.deepEqual(await h.commands(page).then((c) => c.filter((n) => n === 'report_targets').length), 1);
    });
  });

  test('the offer, "Not now" and a send that fails and then succeeds', async () => {
    const replies = fx.replies({
      report_targets: { value: targets({ last_crash: crash }) },
      dismiss_crash: { error: 'could not delete' },
      report_crash: [{ error: 'Bug service busy <503>' }, { value: fx.sendResult({ sent: 1, issues: ['received'] }) }],
    });
    await withPage({ replies }, async (page) => {
      await h.waitFor(page, () => document.getElementById('cr-send') !== null);
      const offer = await page.evaluate(() => {
        const box = document.getElementById('notice');
        return {
          kind: [box.className, box.getAttribute('role')],
          heading: box.querySelector('h2').textContent,
          text: box.querySelector('h2 + p').textContent,
          detail: [box.querySelector('details summary').textContent, box.querySelector('details pre').outerHTML,
            box.querySelector('details').open],
          area: [document.getElementById('cr-text').rows, document.getElementById('cr-text').placeholder],
          buttons: Array.from(box.querySelectorAll('.row button')).map((b) => [b.id, b.textContent, b.className]),
          err: document.getElementById('cr-err').outerHTML,
        };
      });
      assert.deepEqual(offer, {
        kind: ['notice error', 'alert'], heading: "Kelvor's Mods closed unexpectedly last time.",
        text: 'Send a report so it can be fixed? Nothing personal is included.',
        detail: ['What would be sent', '<pre class="small">panicked at src/core/x.cpp:12\n&lt;stack&gt;</pre>', false],
        area: [2, 'What were you doing? (optional)'],
        buttons: [['cr-no', 'Not now', 'ghost'], ['cr-send', 'Send report', '']],
        err: '<p class="err-line" id="cr-err"></p>',
      });

      await page.fill('#cr-text', 'I clicked <Install>');
      await page.click('#cr-send');
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('cr-err').textContent,
        document.getElementById('cr-err').children.length, document.getElementById('cr-send').disabled]),
      ['Bug service busy <503>', 0, false]);
      await page.click('#cr-send');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'report_crash'),
        [{ text: 'I clicked <Install>', test: false }, { text: 'I clicked <Install>', test: false }]);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('notice').className,
        document.querySelector('#notice p').innerHTML]), ['notice ok', '<b>Thanks, the crash report is sent.</b>']);

      // "Not now" from a fresh offer: dismiss_crash is asked (its failure ignored) and the box hides.
      await page.evaluate(() => offerCrashReport());
      await h.waitFor(page, () => document.getElementById('cr-no') !== null);
      await page.click('#cr-no');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'dismiss_crash'), [{}]);
      assert.equal(await page.isVisible('#notice'), false);
      assert.deepEqual(page.errors, []);
    });
  });

  // The automatic send at start ends while the offer is shown: the offer stays, and the send's
  // result waits for it. Closed unanswered (its close button or Escape), the offer lets the result in;
  // the crash stays (no dismiss_crash), so the next start offers it again.
  for (const [how, close] of [['its close button', (page) => page.click('#notice .close')],
    ['Escape', (page) => page.keyboard.press('Escape')]]) {
    test(`the offer survives an automatic bug send, whose result waits for the offer to close (${how})`, async () => {
      await offerWithWaitingResult(close);
    });
  }

  async function offerWithWaitingResult(close) {
    const replies = fx.replies({
      report_targets: { value: targets({ last_crash: crash }) },
      bug_status: { value: fx.bugQueue(undefined, { auto_send: true }) },
      send_bugs: { pending: true },
    });
    await withPage({ replies }, async (page) => {
      await h.waitFor(page, () => document.getElementById('cr-send') !== null && window.__km.pendingCount('send_bugs') === 1);
      await page.evaluate(() => window.__km.settle('send_bugs', { value: { sent: 1, issues: ['received'], errors: [] } }));
      await h.settle(page);
      assert.equal(await page.isVisible('#cr-send'), true);
      assert.equal(await page.evaluate(() => document.querySelector('#notice h2').textContent),
        "Kelvor's Mods closed unexpectedly last time.");

      await close(page);
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('notice').className,
        document.querySelector('#notice p').textContent]), ['notice ok', 'Sent 1 bug report. Thank you.']);
      assert.deepEqual(await h.callsOf(page, 'dismiss_crash'), []);
      assert.deepEqual(page.errors, []);
    });
  }

  // Put away unanswered, the offer keeps its note, as the problem form keeps its draft: the problem form
  // leads back to it until it is answered, and the note is what is sent.
  const PUT_AWAY = [
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['its close button', (page) => page.click('#notice .close')],
    ['another message in its place', async (page) => {
      await page.click('#diag');
      await h.waitFor(page, () => document.getElementById('diag-text') !== null);
    }],
    ['the problem form opened over it', openForm],
  ];
  for (const [how, putAway] of PUT_AWAY) {
    test(`the note survives the offer put away by ${how}; the problem form leads back to it`, async () => {
      const replies = fx.replies({ report_targets: { value: targets({ last_crash: crash }) },
        report_crash: { value: fx.sendResult({ sent: 1 }) }, diagnostics: { value: 'Kelvor\'s Mods 0.1.23' } });
      await withPage({ replies }, async (page) => {
        await h.waitFor(page, () => document.getElementById('cr-text') !== null);
        await page.fill('#cr-text', 'I clicked <Install>');
        await putAway(page);
        await h.settle(page);
        assert.equal(await page.isVisible('#cr-text'), false);

        await openForm(page);
        await page.fill('#rp-text', 'The list is empty.');
        assert.deepEqual(await page.evaluate(() => {
          const row = document.getElementById('rp-crash').closest('.row');
          return [row.previousElementSibling.tagName, row.textContent];
        }), ['H2', 'The crash report from last time is not sent yet.Back to the crash report']);
        await page.click('#rp-crash');
        await h.settle(page);
        assert.deepEqual(await page.evaluate(() => [document.querySelector('#notice h2').textContent,
          document.getElementById('cr-text').value, document.activeElement.id]),
        ["Kelvor's Mods closed unexpectedly last time.", 'I clicked <Install>', 'cr-text']);
        await page.keyboard.type(' twice');
        await page.click('#cr-send');
        await h.settle(page);
        assert.deepEqual(await h.callsOf(page, 'report_crash'), [{ text: 'I clicked <Install> twice', test: false }]);
        assert.deepEqual(await h.callsOf(page, 'dismiss_crash'), []);

        // Answered: the form no longer leads to it, and the form's own draft is as it was left.
        await openForm(page);
        assert.deepEqual(await page.evaluate(() => [document.getElementById('rp-crash'),
          document.getElementById('rp-text').value]), [null, 'The list is empty.']);
        assert.deepEqual(page.errors, []);
      });
    });
  }

  test('an offer answered "Not now" is not offered again by the problem form', async () => {
    const replies = fx.replies({ report_targets: { value: targets({ last_crash: crash }) }, dismiss_crash: { value: null } });
    await withPage({ replies }, async (page) => {
      await h.waitFor(page, () => document.getElementById('cr-no') !== null);
      await page.fill('#cr-text', 'typed, then not sent');
      await page.click('#cr-no');
      await h.settle(page);
      await openForm(page);
      assert.equal(await page.evaluate(() => document.getElementById('rp-crash')), null);
      assert.deepEqual(await h.callsOf(page, 'dismiss_crash'), [{}]);
    });
  });

  test('screenshots of the problem form and the crash offer in both palettes', async () => {
    for (const scheme of ['dark', 'light']) {
      const replies = fx.replies({ report_targets: [{ value: targets({ last_crash: crash }) }, { value: targets({ game_running: true }) }],
        report_problem: { error: 'Bug service refused the report: text too long' } });
      await withPage({ replies, colorScheme: scheme }, async (page) => {
        await h.waitFor(page, () => document.getElementById('cr-send') !== null);
        await page.click('#notice details summary');
        await page.screenshot({ path: h.outputPath(`crash-${scheme}.png`) });
        await openForm(page);
        await page.selectOption('#rp-target', 'quorral');
        await page.fill('#rp-text', 'The arrow points into the lake after step 14.');
        await page.evaluate(() => window.__km.drop(['/Users/me/Desktop/Screen Shot 2025-03-10 at 12.00.00.png', '/p/map.jpg']));
        await page.click('#rp-send');
        await h.settle(page);
        await page.screenshot({ path: h.outputPath(`problem-form-${scheme}.png`) });
        assert.deepEqual(page.errors, []);
      });
    }
  });
});
