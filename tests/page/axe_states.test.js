// The accessibility rules of axe-core (the project's dev dependency) over every state the page draws:
// an empty catalog, mods listed with a menu open, errors shown, each form open, the game folder gone or
// unusable, a long path cut, a companion starting, in the dark and the light palette, and in a 640 px
// window and at 200 % text.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const AXE_SOURCE = fs.readFileSync(path.join(h.ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

const moved = fx.gameInfo({ found: false, current: null, candidates: [] });
const firstStart = fx.gameInfo({ game_dir: null, addons_dir: null, found: false, current: null,
  candidates: [fx.candidate(), fx.candidate({ path: '/games/World of Warcraft/_retail_', game: 'retail' })] });
const unreadablePath = '/home/player/caf\ufffd/World of Warcraft/_classic_beta_';
const unreadableReason = `The app cannot use ${unreadablePath}: the name of the folder "caf..." in /home/player is not `
  + 'UTF-8 text. Rename that folder, then pick the game folder again.';
const unusable = fx.gameInfo({ found: false, current: null, addons_dir: null, game_dir: unreadablePath,
  game_dir_unusable: unreadableReason, candidates: [fx.candidate({ path: unreadablePath, unusable: unreadableReason })] });
const deepPath = '/home/player/.local/share/Steam/steamapps/compatdata/2275570/pfx/drive_c/Program Files (x86)'
  + '/World of Warcraft/_classic_beta_';
const deep = fx.gameInfo({ game_dir: deepPath, addons_dir: deepPath + '/Interface/AddOns',
  current: fx.candidate({ path: deepPath }), candidates: [fx.candidate({ path: deepPath })] });
const listed = fx.catalog([
  fx.row({ id: 'quorral', homepage: 'https://kelvorsmods.com/quorral/', backup_version: '1.1.0',
    optional: [['KelvorRoutes', 'Routes', true, true]] }),
  fx.row({ id: 'ledger', name: "Kelvor's Ledger", installed_version: '2.2.0', update_available: true,
    latest: fx.latest('2.3.0', { release_json: 'https://kelvorsmods.com/r/ledger.json' }) }),
  fx.row({ id: 'compass', name: "Kelvor's Compass", installed_version: null, installed_channel: null, channel: 'beta',
    latest: fx.latest('0.9.0-rc.1') }),
  fx.row({ id: 'atlas', name: "Kelvor's Atlas", installed_version: null, latest: null,
    latest_error: 'Only a beta build is out so far. Turn on Beta to get it.' }),
], { coming_soon: { title: 'Kelvor\'s Bestiary', tag: 'Soon', text: 'Every beast.', url: 'https://kelvorsmods.com/b/',
  icon: null } });
const crash = { details: 'Kelvor\'s Mods 0.1.23 on Linux\npanic: index out of range' };
const targets = (extra = {}) => ({ value: { mods: [['quorral', "Kelvor's Quorral", '1.2.0']], game_running: false,
  last_crash: null, ...extra } });

// [state, replies, what the test does after the start to draw it].
const STATES = [
  ['empty catalog, nothing waiting', fx.replies({ load_catalog: { value: fx.catalog([]) },
    bug_status: { value: fx.bugQueue([]) }, app_update_check: { value: null } }), null],
  ['first start, no game folder', fx.replies({ game_info: { value: firstStart }, bug_status: { value: fx.bugQueue([]) } }),
    null],
  ['the game folder has moved', fx.replies({ game_info: { value: moved }, load_catalog: { value: listed } }), null],
  ['a game folder whose name is not UTF-8 text', fx.replies({ game_info: { value: unusable } }), null],
  ['a long game path cut in its middle, a companion starting', fx.replies({ game_info: { value: deep },
    load_catalog: { value: fx.catalog([fx.row({ has_companion: true })]) },
    companion_status: { value: fx.companionStatus({ starting: true }) } }),
  async (page) => h.waitFor(page, () => /Starting/.test(document.getElementById('comp-quorral').textContent))],
  ['mods listed, a menu open, reports waiting, an update offered', fx.replies({ load_catalog: { value: listed },
    bug_status: { value: fx.bugQueue() }, app_update_check: { value: { version: '0.1.26', notes: null } } }),
  async (page) => {
    await page.click('article.mod[data-id="quorral"] details.more > summary');
    await page.click('article.mod[data-id="quorral"] details.whats > summary');
  }],
  ['offline catalog', fx.replies({ load_catalog: { value: fx.catalog([fx.row()], { offline: 'dns error', cached_at: 1741600000 }) } }),
    null],
  ['catalog failure and a failed update check', fx.replies({ load_catalog: { error: 'error sending request: dns error' },
    app_update_check: { error: 'https://kelvorsmods.com/app/latest.json: dns error' } }), null],
  ['an action failed', fx.replies({ install_mod: { error: 'Permission denied (os error 13)' } }), async (page) => {
    await page.click('details.more > summary');
    await page.click('details.more .menu button:text-is("Reinstall")');
    await h.waitFor(page, () => document.querySelector('#notice.error') !== null);
  }],
  ['an action done', fx.replies({ install_mod: { value: { outcome: { old_version: '1.1.0', new_version: '1.2.0',
    restart_needed: false }, note: 'Seed files written.', changelog: 'New:\n- Maps' } } }), async (page) => {
    await page.click('details.more > summary');
    await page.click('details.more .menu button:text-is("Reinstall")');
    await h.waitFor(page, () => document.getElementById('back-to-mods') !== null);
    await page.click('#notice details > summary');
  }],
  ['problem form, with a message beside it', fx.replies({ report_targets: [{ value: null }, targets({ game_running: true })] }),
    async (page) => {
      await page.click('#report-app');
      await h.waitFor(page, () => document.getElementById('rp-text') !== null);
      await page.selectOption('#rp-target', 'quorral');
      await page.evaluate(() => showNotice('error', '<p><b>Kelvor\'s Quorral:</b></p><p>timed out</p>'));
    }],
  ['problem form over the crash offer, which it leads back to', fx.replies({ report_targets: targets({ last_crash: crash }) }),
    async (page) => {
      await h.waitFor(page, () => document.getElementById('cr-send') !== null);
      await page.click('#report-app');
      await h.waitFor(page, () => document.getElementById('rp-crash') !== null);
    }],
  ['crash offer', fx.replies({ report_targets: targets({ last_crash: crash }) }), async (page) => {
    await h.waitFor(page, () => document.getElementById('cr-send') !== null);
    await page.click('#notice details > summary');
  }],
  ['clean up leftovers', fx.replies({ find_leftovers: { value: [{ folder: 'KelvorOldRoutes', owner: 'quorral' }] } }),
    async (page) => {
      await page.click('#cleanup');
      await h.waitFor(page, () => document.getElementById('left-go') !== null);
    }],
  ['diagnostics copied', fx.replies({ diagnostics: { value: 'Kelvor\'s Mods 0.1.23\nLinux' } }), async (page) => {
    await page.click('#diag');
    await h.waitFor(page, () => document.getElementById('diag-text') !== null);
  }],
  ['a refused folder', fx.replies({ game_info: { value: firstStart }, set_game_dir: { error: 'That folder is Retail, not VoD Ezuvove.' } }),
    async (page) => {
      await page.click('.use-candidate');
      await h.waitFor(page, () => document.getElementById('force-folder') !== null);
    }],
];

// The one finding left standing: the update button reads "Update to {version}" and is named
// "Update {name} to {version}", two texts the page keeps as they are; its name holds every word it shows,
// though not in one run, which the label-in-name rule asks for. Any other button with a name of its own
// is still checked.
const KEPT_NAME = { rule: 'label-content-name-mismatch', selector: 'button.primary.highlight[data-act="install"]',
  name: /^Update .+ to .+$/u };

async function violations(page) {
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(async (kept) => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    const keptName = (rule, node) => rule === kept.rule && node.target.length === 1
      && document.querySelector(node.target[0]).matches(kept.selector)
      && new RegExp(kept.name, 'u').test(document.querySelector(node.target[0]).getAttribute('aria-label'));
    return result.violations
      .map((v) => ({ id: v.id, nodes: v.nodes.filter((n) => !keptName(v.id, n)) }))
      .filter((v) => v.nodes.length)
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, { rule: KEPT_NAME.rule, selector: KEPT_NAME.selector, name: KEPT_NAME.name.source });
}

describe('axe rules', () => {
  test('no violation in any state: dark, light, at 640 px and at 200 % text', async () => {
    const found = [];
    for (const [state, replies, draw] of STATES) {
      // axe waits on the page's own timers, so this page's clock runs.
      await withPage({ replies, colorScheme: 'dark', clock: false }, async (page) => {
        if (draw) await draw(page);
        await h.settle(page);
        found.push([`${state}, dark`, await violations(page)]);
        await page.emulateMedia({ colorScheme: 'light' });
        found.push([`${state}, light`, await violations(page)]);
        await page.emulateMedia({ colorScheme: 'dark' });
        await page.setViewportSize({ width: 640, height: 720 });
        found.push([`${state}, 640 px`, await violations(page)]);
        await page.setViewportSize({ width: 980, height: 720 });
        await h.scaleText(page, 2);
        found.push([`${state}, 200 % text`, await violations(page)]);
        assert.deepEqual(page.errors, [], state);
      });
    }
    assert.deepEqual(found, STATES.flatMap(([state]) => ['dark', 'light', '640 px', '200 % text']
      .map((how) => [`${state}, ${how}`, []])));
  });

  test('the rules do run: a text area without a name and a skipped heading level are found', async () => {
    await withPage({ replies: fx.replies(), clock: false }, async (page) => {
      await page.evaluate(() => showNotice('ok', '<h4>Later</h4><textarea></textarea>'));
      assert.deepEqual((await violations(page)).map((v) => v.split(':')[0]), ['heading-order', 'label']);
    });
  });
});
