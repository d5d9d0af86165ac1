// The application update: the footer's update state, the header button, the question with what is new,
// "Later", and the install and its failure.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const count = async (page, name) => (await h.commands(page)).filter((n) => n === name).length;
const footer = (page) => page.evaluate(() => {
  const state = document.getElementById('app-state');
  const button = document.getElementById('app-update');
  return { state: [state.className, state.textContent, state.getAttribute('title')],
    button: [button.className, button.textContent, button.disabled] };
});
const question = (version, notes) => `Kelvor's Mods ${version} is ready.`
  + (notes ? `\n\nWhat's new:\n${notes}` : '') + '\n\nInstall it now? The app restarts afterwards.';
const asked = (message) => ({ message, title: "Update Kelvor's Mods", okLabel: 'Update and restart', cancelLabel: 'Later' });

describe('the footer state', () => {
  test('a failed check: the text cut to 80 characters, the whole text in the tooltip, a click checks again', async () => {
    const long = 'https://kelvorsmods.com/app/latest.json: error sending request: <dns> lookup failed for the update server...'
      .padEnd(120, 'x');
    // 120 characters with one outside the basic plane at the cut: it stays whole.
    const wide = 'y'.repeat(79) + '\u{1F600}' + 'z'.repeat(40);
    const replies = fx.replies({ app_update_check: [{ error: long }, { error: wide }, { error: '' }, { value: null }] });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await footer(page), {
        state: ['warn-text', `Couldn't check for app updates: ${long.slice(0, 80)}...`, `${long}\nClick to try again.`],
        button: ['hidden', '', false],
      });
      assert.equal(long.length, 120);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('app-state')).cursor), 'pointer');

      await page.click('#app-state');
      await h.settle(page);
      assert.deepEqual((await footer(page)).state,
        ['warn-text', `Couldn't check for app updates: ${'y'.repeat(79)}\u{1F600}...`, `${wide}\nClick to try again.`]);

      await page.click('#app-state');
      await h.settle(page);
      assert.deepEqual((await footer(page)).state,
        ['warn-text', "Couldn't check for app updates: unknown error", 'unknown error\nClick to try again.']);
      assert.equal(page.url(), `${fileEnv.env.server.origin}/index.html`);

      await page.click('#app-state');
      await h.settle(page);
      const time = await page.evaluate(() => new Date().toLocaleTimeString());
      assert.deepEqual((await footer(page)).state, ['muted', 'Up to date', `Checked ${time}`]);
      assert.equal(await count(page, 'app_update_check'), 4);

      // "Up to date" is not a button.
      await page.click('#app-state');
      await h.settle(page);
      assert.equal(await count(page, 'app_update_check'), 4);
      assert.deepEqual(page.errors, []);
    });
  });

  test('an offered update: header button and footer link; a later check without one hides the button', async () => {
    const replies = fx.replies({ app_update_check: [{ value: { version: '0.1.26', notes: null } }, { value: null }],
      app_whats_new: { pending: true } });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await footer(page), {
        state: ['link', 'Update available: 0.1.26', null], button: ['highlight', 'Update available: 0.1.26', false],
      });
      // The footer link clicks the header button.
      await page.click('#app-state');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'app_whats_new'), [{ offered: '0.1.26' }]);

      await page.click('#refresh');
      await h.waitFor(page, () => document.getElementById('app-state').textContent === 'Up to date');
      assert.deepEqual((await footer(page)).button, ['hidden', 'Update available: 0.1.26', false]);
      assert.deepEqual(page.errors, []);
    });
  });

  test('after a try whose new build was rolled back or closed: the footer says so in the update\'s place', async () => {
    const failed = { closed: false, reason: 'it ended within 20 s of showing its page',
      message: 'The update to 0.1.26 could not start on this computer; 0.1.23 is running again.' };
    const closed = { closed: true, reason: 'its window was closed before its page had loaded',
      message: 'The update to 0.1.26 was closed before it had started; 0.1.23 is still installed.' };
    const replies = fx.replies({
      app_update_check: [{ value: { version: '0.1.26', notes: null, last_try: failed } },
        { value: { version: '0.1.26', notes: null, last_try: closed } }, { value: { version: '0.1.26', notes: null, last_try: null } }],
      app_whats_new: { pending: true } });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await footer(page), {
        state: ['warn-text', failed.message, `${failed.message} (${failed.reason})\nClick to try the update again.`],
        button: ['highlight', 'Update available: 0.1.26', false],
      });
      // Nothing is tried by itself; a click on the footer is the deliberate new try.
      assert.equal(await count(page, 'app_whats_new'), 0);
      await page.click('#app-state');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'app_whats_new'), [{ offered: '0.1.26' }]);

      await page.click('#refresh');
      await h.waitFor(page, (text) => document.getElementById('app-state').textContent === text, closed.message);
      assert.deepEqual((await footer(page)).state,
        ['warn-text', closed.message, `${closed.message} (${closed.reason})\nClick to try the update again.`]);
      await page.click('#refresh');
      await h.waitFor(page, () => document.getElementById('app-state').textContent === 'Update available: 0.1.26');
      assert.deepEqual((await footer(page)).state, ['link', 'Update available: 0.1.26', null]);
      assert.deepEqual(page.errors, []);
    });
  });
});

describe('installing', () => {
  test('the question lists the history lines in reply order; "Later" calls nothing more', async () => {
    const history = [
      { version: '0.1.26', notes: 'Faster catalog.', date: '2025-03-09' },
      { version: '0.1.25', notes: null, date: null },
      { version: '0.1.24', notes: 'Fixes <b>the</b> crash.', date: '2025-02-01' },
    ];
    const replies = fx.replies({ app_update_check: { value: { version: '0.1.26', notes: 'Only the newest notes.' } },
      app_whats_new: [{ value: history }, { value: [] }, { error: 'https://x/history.json: HTTP 404 Not Found' }] });
    await withPage({ replies, askAnswer: false }, async (page) => {
      const before = await footer(page);
      await page.click('#app-update');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'ask'),
        [asked(question('0.1.26', '0.1.26: Faster catalog.\n0.1.25: \n0.1.24: Fixes <b>the</b> crash.'))]);
      assert.deepEqual(await footer(page), before);
      assert.equal(await count(page, 'app_update_install'), 0);

      // An empty history or a failed one: the offered build's own notes.
      await page.click('#app-update');
      await h.settle(page);
      await page.click('#app-update');
      await h.settle(page);
      assert.deepEqual((await h.callsOf(page, 'ask')).slice(1),
        [asked(question('0.1.26', 'Only the newest notes.')), asked(question('0.1.26', 'Only the newest notes.'))]);
      assert.deepEqual(await h.commands(page).then((c) => c.slice(-1)), ['app_whats_new']);
      assert.equal(await page.isVisible('#notice'), false);
      assert.deepEqual(page.errors, []);
    });
  });

  test('"Update and restart": Updating..., then a failed install restores the button and shows the error', async () => {
    const replies = fx.replies({ app_update_check: { value: { version: '0.1.26', notes: null } },
      app_whats_new: { value: [] }, app_update_install: { pending: true } });
    await withPage({ replies, askAnswer: true }, async (page) => {
      await page.click('#app-update');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'ask'), [asked(question('0.1.26', ''))]);
      assert.deepEqual((await footer(page)).button, ['highlight', 'Updating...', true]);
      assert.deepEqual(await h.callsOf(page, 'app_update_install'), [{}]);
      // A click on the footer link meanwhile starts nothing.
      await page.click('#app-state');
      await h.settle(page);
      assert.equal((await h.callsOf(page, 'ask')).length, 1);

      await page.evaluate(() => window.__km.settle('app_update_install', { error: 'signature check failed: checksum <bad>' }));
      await h.settle(page);
      assert.deepEqual((await footer(page)).button, ['highlight', 'Update available: 0.1.26', false]);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('notice').className,
        document.querySelector('#notice b').textContent, document.querySelector('#notice p.small').textContent]),
      ['notice error', "The download didn't match what kelvorsmods.com published, so it wasn't installed. Try again in a minute.",
        'signature check failed: checksum <bad>']);
      assert.deepEqual(page.errors, []);
    });
  });

  test('the header button is still while it is disabled for the install, and pulses again after a failure', async () => {
    const replies = fx.replies({ app_update_check: { value: { version: '0.1.26', notes: null } },
      app_whats_new: { value: [] }, app_update_install: { pending: true } });
    const pulse = (page) => page.evaluate(() => {
      const button = document.getElementById('app-update');
      return [button.textContent, button.disabled, getComputedStyle(button).animationName];
    });
    await withPage({ replies, askAnswer: true }, async (page) => {
      assert.deepEqual(await pulse(page), ['Update available: 0.1.26', false, 'pulse']);
      await page.click('#app-update');
      await h.settle(page);
      assert.deepEqual(await pulse(page), ['Updating...', true, 'none']);
      await page.evaluate(() => window.__km.settle('app_update_install', { error: 'disk full' }));
      await h.settle(page);
      assert.deepEqual(await pulse(page), ['Update available: 0.1.26', false, 'pulse']);
    });
  });

  test('screenshots of the footer states in both palettes', async () => {
    const long = 'https://kelvorsmods.com/app/latest.json: error sending request for url: operation timed out after 20 seconds';
    for (const scheme of ['dark', 'light']) {
      const replies = fx.replies({ app_update_check: [{ value: { version: '0.1.26', notes: null } }, { error: long }] });
      await withPage({ replies, colorScheme: scheme }, async (page) => {
        await page.screenshot({ path: h.outputPath(`app-update-${scheme}.png`) });
        await page.evaluate(() => checkAppUpdate());
        await h.settle(page);
        await page.screenshot({ path: h.outputPath(`app-update-failed-${scheme}.png`) });
        assert.deepEqual(page.errors, []);
      });
    }
  });
});
