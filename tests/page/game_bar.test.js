// The game folder bar and the settings bar: labels, first-run help, setting the folder, switches and tools.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);
const noticeText = (page) => page.evaluate(() => {
  const box = document.getElementById('notice');
  return [box.className, box.textContent.replace(/^x/, '')];
});
const count = async (page, name) => (await h.commands(page)).filter((n) => n === name).length;

describe('game label', () => {
  test('flavor label, first three version parts, the folder-name guess', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      const cases = [
        [{ game: 'forever', version: '1.15.7.61582', confirmed: false }, 'VoD Ezuvove 1.15.7 (by folder name)'],
        [{ game: 'forever', version: '1.15.7.61582', confirmed: true }, 'VoD Ezuvove 1.15.7'],
        [{ game: 'retail', version: null, confirmed: false }, 'Retail'],
        [{ game: 'classic_era', version: '1.15', confirmed: true }, 'Classic Era 1.15'],
        [{ game: 'classic', version: '', confirmed: true }, 'Classic'],
        [{ game: 'unknown', version: null, confirmed: false }, 'not recognised'],
        [{ game: 'ptr', version: '11.1.0.1', confirmed: true }, 'ptr 11.1.0'],
        [{ game: 'constructor', version: null, confirmed: true }, 'constructor'],
      ];
      const got = await page.evaluate((cs) => cs.map((c) => gameLabel(c[0])), cases);
      assert.deepEqual(got, cases.map((c) => c[1]));
    });
  });
});

describe('game folder bar', () => {
  test('a found folder shows its badge, path, tooltip and the footer version and channel', async () => {
    const cases = [
      [fx.candidate({ confirmed: false }), ['pill ok', 'VoD Ezuvove', 'VoD Ezuvove 1.15.7 (by folder name)']],
      [fx.candidate({ game: 'retail', version: '11.1.0.5', confirmed: true }), ['pill bad', 'Retail', 'Retail 11.1.0']],
      [null, ['pill bad', '?', '']],
    ];
    for (const [current, badge] of cases) {
      const replies = fx.replies({ game_info: { value: fx.gameInfo({ current, beta: current === null }) } });
      await withPage({ replies }, async (page) => {
        assert.deepEqual(await page.evaluate(() => {
          const bar = document.getElementById('game');
          const pill = bar.querySelector('.pill');
          const code = bar.querySelector('code');
          return [bar.querySelector('#game-label').textContent, pill.className, pill.textContent, pill.title,
            code.textContent, code.title, bar.querySelector('button').textContent,
            bar.querySelector('button').getAttribute('aria-label'),
            document.getElementById('version').textContent, document.getElementById('channel').textContent];
        }), ['Game folder', ...badge, '/games/World of Warcraft/_classic_beta_',
          '/games/World of Warcraft/_classic_beta_/Interface/AddOns', 'Change', 'Change the game folder',
          "Kelvor's Mods 0.1.23", current === null ? 'Beta' : 'Stable']);
      });
    }
  });

  test('no usable folder: heading, paragraph, candidate buttons and the other installs', async () => {
    const f1 = fx.candidate({ path: '/a/_classic_beta_' });
    const f2 = fx.candidate({ path: '/b/_classic_beta_', confirmed: false, version: null });
    const retail = fx.candidate({ path: '/a/_retail_', game: 'retail', version: '11.1.0.5' });
    const era = fx.candidate({ path: '/a/_classic_era_', game: 'classic_era', version: null });
    const cases = [
      [{ game_dir: '/gone/dir', candidates: [f1] }, 'The game folder has moved', '/gone/dir is not there any more.', 1],
      [{ game_dir: null, candidates: [f1, retail, f2] }, "Let's find VoD Ezuvove",
        'More than one VoD Ezuvove install is on this computer. Which one do you play?', 2],
      [{ game_dir: null, candidates: [f1] }, "Let's find VoD Ezuvove", '', 1],
      [{ game_dir: null, candidates: [retail, era] }, "Let's find VoD Ezuvove",
        'No VoD Ezuvove install was found in the usual places.', 0],
    ];
    for (const [over, heading, paragraph, uses] of cases) {
      const info = fx.gameInfo({ found: false, current: null, addons_dir: null, ...over });
      await withPage({ replies: fx.replies({ game_info: { value: info } }) }, async (page) => {
        const bar = await page.evaluate(() => {
          const panel = document.querySelector('#game .warn');
          return {
            region: [panel.getAttribute('role'), document.getElementById(panel.getAttribute('aria-labelledby')).tagName],
            heading: panel.querySelector('h2').textContent,
            paragraph: panel.querySelector('h2 + p').textContent,
            buttons: Array.from(panel.querySelectorAll('button')).map((b) => [b.textContent, b.className, b.title]),
            lines: Array.from(panel.querySelectorAll('p.small')).map((p) => p.textContent),
          };
        });
        assert.deepEqual(bar.region, ['region', 'H2']);
        assert.equal(bar.heading, heading);
        assert.equal(bar.paragraph, paragraph);
        const forever = info.candidates.filter((c) => c.game === 'forever');
        assert.equal(forever.length, uses);
        assert.deepEqual(bar.buttons, [
          ...forever.map((c) => [`Use ${c.path} (${c === f2 ? 'VoD Ezuvove (by folder name)' : 'VoD Ezuvove 1.15.7'})`,
            'use-candidate', 'Use this VoD Ezuvove install']),
          ['Locate game...', uses ? 'ghost' : '', 'Choose the World of Warcraft folder (or its _classic_beta_ folder)'],
        ]);
        const others = info.candidates.filter((c) => c.game !== 'forever');
        const pick = 'Pick the World of Warcraft folder or the _classic_beta_ folder inside it. The app checks that it is VoD Ezuvove, not Retail or Classic Era.';
        assert.deepEqual(bar.lines, others.length
          ? ['Also found, but not VoD Ezuvove: /a/_retail_ (Retail 11.1.0)' + (others.length > 1 ? '; /a/_classic_era_ (Classic Era)' : '') + '.', pick]
          : [pick]);
      });
    }
  });

  // A folder name that is not UTF-8 text (an old disk's "caf\xe9") reaches the page as U+FFFD: the core
  // says why such a folder cannot be used, and the bar shows that in place of a Use button, and never
  // says a stored one has moved.
  test('a found folder whose name is not UTF-8 text is said so, with no Use button; a stored one has not moved',
    async () => {
      const shown = '/home/player/caf\ufffd/World of Warcraft/_classic_beta_';
      const reason = `The app cannot use ${shown}: the name of the folder "caf..." in /home/player is not UTF-8 text. `
        + 'Rename that folder, then pick the game folder again.';
      const unreadable = fx.candidate({ path: shown, confirmed: false, version: null, unusable: reason });
      const f1 = fx.candidate({ path: '/a/_classic_beta_' });
      const locate = (ghost) => ['Locate game...', ghost ? 'ghost' : ''];
      const cases = [
        [{ game_dir: null, candidates: [unreadable] }, "Let's find VoD Ezuvove", '', [reason], [locate(false)]],
        [{ game_dir: null, candidates: [unreadable, f1] }, "Let's find VoD Ezuvove", '', [reason],
          [['Use /a/_classic_beta_ (VoD Ezuvove 1.15.7)', 'use-candidate'], locate(true)]],
        [{ game_dir: shown, game_dir_unusable: reason, candidates: [unreadable] }, 'The game folder cannot be used', reason,
          [], [locate(false)]],
      ];
      for (const [over, heading, paragraph, said, buttons] of cases) {
        const info = fx.gameInfo({ found: false, current: null, addons_dir: null, ...over });
        await withPage({ replies: fx.replies({ game_info: { value: info } }) }, async (page) => {
          assert.deepEqual(await page.evaluate(() => {
            const panel = document.querySelector('#game .warn');
            return [panel.querySelector('h2').textContent, panel.querySelector('h2 + p').textContent,
              Array.from(panel.querySelectorAll('p.unusable')).map((p) => p.textContent),
              Array.from(panel.querySelectorAll('button')).map((b) => [b.textContent, b.className]),
              /moved|not there any more/.test(panel.textContent)];
          }), [heading, paragraph, said, buttons, false]);
        });
      }
    });

  // The bar shows the home folder as "~", as a shell does; the whole path stays in the tooltip.
  test('a path in the home folder is shown from "~" in the bar, its Use buttons and its "moved" line', async () => {
    const found = [
      ['/home/player', '/home/player/Games/wow/_classic_beta_', '~/Games/wow/_classic_beta_'],
      ['/home/player/', '/home/player/Games/wow/_classic_beta_', '~/Games/wow/_classic_beta_'],
      ['/home/player', '/home/player2/wow/_classic_beta_', '/home/player2/wow/_classic_beta_'],
      ['/home/player', '/games/home/player/_classic_beta_', '/games/home/player/_classic_beta_'],
      [null, '/home/player/Games/wow/_classic_beta_', '/home/player/Games/wow/_classic_beta_'],
    ];
    for (const [home, dir, shown] of found) {
      const info = fx.gameInfo({ home_dir: home, game_dir: dir, addons_dir: dir + '/Interface/AddOns' });
      await withPage({ replies: fx.replies({ game_info: { value: info } }) }, async (page) => {
        assert.deepEqual(await page.evaluate(() => {
          const code = document.querySelector('#game code');
          return [code.textContent, code.title];
        }), [shown, dir + '/Interface/AddOns'], `${home} ${dir}`);
      });
    }

    const gone = '/home/player/old disk/World of Warcraft/_classic_beta_';
    const info = fx.gameInfo({ found: false, current: null, addons_dir: null, game_dir: gone, candidates: [
      fx.candidate({ path: '/home/player/Games/wow/_classic_beta_' }),
      fx.candidate({ path: '/home/player/Games/wow/_retail_', game: 'retail', version: null }),
    ] });
    await withPage({ replies: fx.replies({ game_info: { value: info } }) }, async (page) => {
      assert.deepEqual(await page.evaluate(() => {
        const panel = document.querySelector('#game .warn');
        const line = panel.querySelector('h2 + p');
        return [line.textContent, line.querySelector('span').title,
          Array.from(panel.querySelectorAll('button')).map((b) => b.textContent), panel.querySelector('p.small').textContent];
      }), ['~/old disk/World of Warcraft/_classic_beta_ is not there any more.', gone,
        ['Use ~/Games/wow/_classic_beta_ (VoD Ezuvove 1.15.7)', 'Locate game...'],
        'Also found, but not VoD Ezuvove: ~/Games/wow/_retail_ (Retail).']);
    });
  });

  test('using a candidate sets the folder, reports it and refreshes every view', async () => {
    const info = fx.gameInfo({ found: false, current: null, game_dir: null });
    const chosen = fx.candidate({ confirmed: false });
    const replies = fx.replies({ game_info: [{ value: info }, { value: fx.gameInfo() }], set_game_dir: { value: chosen } });
    await withPage({ replies }, async (page) => {
      await page.click('#game .use-candidate');
      await h.waitFor(page, () => window.__km.commands().filter((n) => n === 'bug_status').length === 2);
      assert.deepEqual(await h.callsOf(page, 'set_game_dir'), [{ path: chosen.path, force: false }]);
      assert.deepEqual(await noticeText(page), ['notice ok',
        'Using /games/World of Warcraft/_classic_beta_ (VoD Ezuvove 1.15.7 (by folder name)).'
        + "What next: install a mod below (Kelvor's Quorral is the place to start), then start VoD Ezuvove. The first time, restart the game so it sees the new addon; after that, /reload is enough. In game, type /kelvor."]);
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#notice code')).map((c) => c.textContent)),
        [chosen.path, '/reload', '/kelvor']);
      assert.deepEqual((await h.commands(page)).slice(-4), ['game_info', 'load_catalog', 'update_alerts', 'bug_status']);
      assert.equal(await text(page, '#game-label'), 'Game folder');
    });
  });

  test('a refused flavor offers "Use this folder anyway", which forces the same path', async () => {
    const refusal = '/x/_retail_ is World of Warcraft (Retail), not VoD Ezuvove. Pick the _classic_beta_ folder.';
    const replies = fx.replies({ set_game_dir: [{ error: refusal }, { value: fx.candidate({ path: '/x/_retail_', game: 'retail' }) }] });
    await withPage({ replies, folderPick: '/x/_retail_' }, async (page) => {
      await page.click('#game button');
      await h.waitFor(page, () => document.getElementById('force-folder'));
      assert.deepEqual(await noticeText(page), ['notice error', refusal + 'Use this folder anyway']);
      await page.click('#force-folder');
      await h.waitFor(page, () => window.__km.commands().filter((n) => n === 'set_game_dir').length === 2);
      assert.deepEqual(await h.callsOf(page, 'set_game_dir'),
        [{ path: '/x/_retail_', force: false }, { path: '/x/_retail_', force: true }]);
      assert.deepEqual(await h.callsOf(page, 'pickFolder'),
        [{ title: 'Locate VoD Ezuvove', defaultPath: '/games/World of Warcraft/_classic_beta_' }]);
      // Another failure gets no force button.
      await page.evaluate(() => setFolder('/y', false));
      await h.settle(page);
      assert.equal(await page.evaluate(() => document.getElementById('force-folder')), null);
    });
  });

  test('cancelling the folder picker calls nothing; with no folder set it starts where the core says', async () => {
    const info = fx.gameInfo({ found: false, current: null, game_dir: null, candidates: [] });
    await withPage({ replies: fx.replies({ game_info: { value: info } }), folderPick: null }, async (page) => {
      const before = await h.commands(page);
      await page.click('#locate-game');
      await h.settle(page);
      assert.deepEqual(await h.commands(page), before);
      assert.deepEqual(await h.callsOf(page, 'pickFolder'), [{ title: 'Locate VoD Ezuvove', defaultPath: '/home/player' }]);
      assert.equal(await page.isVisible('#notice'), false);
    });
  });

  // The core's start (picker_dir) stands in for a game folder that is not set or has gone.
  test('the picker starts at the game folder while it is there, else at the start the core gives', async () => {
    const cases = [
      [{}, '/games/World of Warcraft/_classic_beta_'],
      [{ game_dir: null, found: false, current: null }, '/home/player'],
      [{ found: false, current: null, picker_dir: '/home/player/Games' }, '/home/player/Games'],
      [{ found: false, current: null, picker_dir: null }, '/Applications'],
    ];
    const seen = [];
    for (const [overrides] of cases) {
      await withPage({ replies: fx.replies({ game_info: { value: fx.gameInfo(overrides) } }) }, async (page) => {
        await page.click(overrides.found === false ? '#locate-game' : '#change-folder');
        await h.settle(page);
        seen.push((await h.callsOf(page, 'pickFolder')).map((c) => c.defaultPath));
      });
    }
    assert.deepEqual(seen, cases.map(([, start]) => [start]));
  });
});

describe('settings bar', () => {
  test('switches, explanation and tools are drawn from the game_info reply', async () => {
    for (const beta of [false, true]) {
      await withPage({ replies: fx.replies({ game_info: { value: fx.gameInfo({ beta, notify_updates: !beta }) } }) },
        async (page) => {
          assert.deepEqual(await page.evaluate(() => {
            const bar = document.getElementById('beta');
            return [document.getElementById('beta-on').checked, document.getElementById('notify-on').checked,
              bar.textContent, document.getElementById('cleanup').title, document.getElementById('diag').title];
          }), [beta, !beta, ' Beta: get new builds early (may have bugs)'
            + (beta ? 'On: you get each new build as soon as it is out, before it is promoted to stable.' : 'Off: you only get stable releases.')
            + ' Notify me about updatesClean up leftoversCopy diagnostics',
          'Find Kelvor folders in AddOns that no current release uses, and remove the ones you pick',
          'Copy app, mod and system versions for a bug report (no account or character names)']);
        });
    }
  });

  test('turning Beta on saves it, checks for an app update and redraws bars, list and bug bar', async () => {
    const replies = fx.replies({ game_info: [{ value: fx.gameInfo() }, { value: fx.gameInfo({ beta: true }) }],
      set_beta: { value: true } });
    await withPage({ replies }, async (page) => {
      await h.settle(page);
      const start = (await h.commands(page)).length;
      await page.check('#beta-on');
      await h.waitFor(page, () => window.__km.commands().filter((n) => n === 'bug_status').length === 2);
      assert.deepEqual((await h.commands(page)).slice(start),
        ['set_beta', 'app_update_check', 'game_info', 'load_catalog', 'update_alerts', 'bug_status']);
      assert.deepEqual(await h.callsOf(page, 'set_beta'), [{ on: true }]);
      assert.equal(await text(page, '#channel'), 'Beta');
      assert.equal(await page.isChecked('#beta-on'), true);
    });
  });

  test('a failed Beta save shows the error and still redraws from the stored setting', async () => {
    const replies = fx.replies({ set_beta: { error: 'Permission denied (os error 13)' } });
    await withPage({ replies }, async (page) => {
      await h.settle(page);
      await page.click('#beta-on');
      await h.waitFor(page, () => window.__km.commands().filter((n) => n === 'game_info').length === 2);
      await h.settle(page);
      assert.equal(await count(page, 'app_update_check'), 1);
      assert.equal((await noticeText(page))[0], 'notice error');
      assert.equal(await page.isChecked('#beta-on'), false);
    });
  });

  test('the notification switch saves, and a failure is shown without a redraw', async () => {
    const replies = fx.replies({ set_notify_updates: [{ value: false }, { error: 'disk full: no space left' }] });
    await withPage({ replies }, async (page) => {
      await page.uncheck('#notify-on');
      await page.check('#notify-on');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'set_notify_updates'), [{ on: false }, { on: true }]);
      assert.deepEqual(await noticeText(page), ['notice error',
        'The disk is full. Free some space and try again.disk full: no space left']);
      assert.equal(await count(page, 'game_info'), 1);
    });
  });

  test('copy diagnostics sends the footer update state and shows the copied text', async () => {
    const replies = fx.replies({ diagnostics: [{ value: 'Kelvor\'s Mods 0.1.23\n<home> ~' }, { error: 'clipboard busy' }],
      app_update_check: { value: null } });
    await withPage({ replies }, async (page) => {
      await page.click('#diag');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'diagnostics'), [{ appUpdate: 'Up to date' }]);
      assert.deepEqual(await page.evaluate(() => {
        const area = document.getElementById('diag-text');
        return [document.querySelector('#notice p').textContent, area.value, area.rows, area.readOnly];
      }), ['Diagnostics copied. Paste them into your message. No account or character names are in it, and your home folder shows as ~.',
        'Kelvor\'s Mods 0.1.23\n<home> ~', 10, true]);
      await page.click('#diag');
      await h.settle(page);
      assert.deepEqual(await noticeText(page), ['notice error', 'clipboard busy']);
    });
  });

  test('clean up leftovers: none, a list with ticks, removing the ticked ones', async () => {
    const leftovers = [{ folder: 'KelvorRoutes_Old', owner: "Kelvor's Quorral" }, { folder: 'KelvorTest', owner: 'no current mod' }];
    const replies = fx.replies({
      find_leftovers: [{ value: [] }, { value: leftovers }],
      remove_leftovers: [{ value: 1 }, { value: 0 }],
    });
    await withPage({ replies }, async (page) => {
      await page.click('#cleanup');
      await h.settle(page);
      assert.deepEqual(await noticeText(page),
        ['notice ok', 'No leftover Kelvor folders. Everything in AddOns belongs to a current release.']);

      await page.click('#cleanup');
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => {
        const box = document.getElementById('notice');
        return [box.className, box.querySelector('h2').textContent, box.querySelector('p.small').textContent,
          Array.from(box.querySelectorAll('label')).map((l) => [l.textContent.trim(), l.querySelector('input').checked])];
      }), ['notice info', 'Clean up leftovers',
        "These Kelvor folders are in your AddOns folder, but no current release uses them (for example route folders from an older Quorral). Removing them keeps a copy in the app's data folder.",
        [["KelvorRoutes_Old (Kelvor's Quorral)", true], ['KelvorTest (no current mod)', true]]]);
      await page.uncheck('#notice .left-box[data-index="1"]');
      await page.click('#left-go');
      await h.settle(page);
      assert.deepEqual(await noticeText(page), ['notice ok', 'Removed 1 folder. Restart the game to finish.']);

      await page.click('#cleanup');
      await h.settle(page);
      await page.uncheck('#notice .left-box[data-index="0"]');
      await page.uncheck('#notice .left-box[data-index="1"]');
      await page.click('#left-go');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'remove_leftovers'), [{ folders: ['KelvorRoutes_Old'] }, { folders: [] }]);
      assert.deepEqual(await noticeText(page), ['notice ok', 'Removed 0 folders. Restart the game to finish.']);
      assert.equal(await count(page, 'load_catalog'), 1);
    });
  });
});

describe('header', () => {
  // The tagline welcomes back only a player the core knows has been here before: its settings were
  // there at this start. Before the core answers, and on a first start, the tagline ends without it.
  test('"Welcome back." only once the core says this is not the first start', async () => {
    const tagline = 'Vanilla-style addons, built fresh for Forever. Free for life.';
    const cases = [[true, tagline], [false, tagline + ' Welcome back.'], [undefined, tagline], [null, tagline]];
    for (const [firstStart, want] of cases) {
      const info = fx.gameInfo({ first_start: firstStart });
      if (firstStart === undefined) delete info.first_start;
      await withPage({ replies: fx.replies({ game_info: { value: info } }) }, async (page) => {
        assert.equal(await text(page, '.tagline'), want, String(firstStart));
      });
    }
  });
});
