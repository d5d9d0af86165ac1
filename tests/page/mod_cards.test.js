// Mod cards and mod actions: the state table, icons, release notes, optional parts, act, and hostile replies.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const withRows = (mods, extra = {}) => fx.replies({ load_catalog: { value: fx.catalog(mods) }, ...extra });
const count = async (page, name) => (await h.commands(page)).filter((n) => n === name).length;
const noticeText = (page) => page.evaluate(() => {
  const box = document.getElementById('notice');
  return [box.className, box.textContent.replace(/^x/, '')];
});

function describeCards(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('article.mod')).map((card) => {
    const head = card.querySelector('.title-row');
    const primary = card.querySelector('.actions > button');
    const summary = card.querySelector('details.more > summary');
    const note = card.querySelector('.desc + p');
    return {
      pills: Array.from(head.querySelectorAll('.pill')).map((p) => [p.className, p.textContent, p.title]),
      primary: primary && [primary.textContent, primary.className, primary.title, primary.getAttribute('aria-label')],
      note: note && [note.className, note.textContent],
      menu: Array.from(card.querySelectorAll('details.more .menu button')).map((b) => [b.textContent, b.title, b.className]),
      menuLabel: summary && [summary.textContent, summary.title, summary.getAttribute('aria-label'),
        card.querySelector('.menu').getAttribute('role'), card.querySelector('.menu').getAttribute('aria-label')],
      labelled: document.getElementById(card.getAttribute('aria-labelledby')).textContent,
    };
  }));
}

const BETA_TIP = 'A beta build: new, not yet promoted to stable, may have bugs';
const INSTALLED = ['pill badge-installed', 'Installed', ''];
const UNINSTALL = ['Uninstall', 'Remove this mod from AddOns. A backup is kept so you can restore it', 'danger'];
const WEBSITE = ['Website', "The mod's page on kelvorsmods.com: features, changelog and help", ''];

describe('card states', () => {
  test('each state gives its pill, primary button, note and menu entries in order', async () => {
    const v = (version) => fx.latest(version);
    const cases = [
      ['beta only', { installed_version: null, latest: null, latest_error: 'Only a beta build is out so far. Turn on Beta to get it.' },
        { pills: [['pill rc', 'Beta only', '']], primary: null,
          note: ['small muted', 'Only a beta build is out so far. Turn on Beta to get it.'], menu: [] }],
      ['unavailable, restore a removed copy', { installed_version: null, latest: null, latest_error: 'https://x/r.json: HTTP 404 Not Found',
        backup_version: '1.0.0', backup_is_uninstall: true },
      { pills: [['pill bad', 'Download unavailable', '']],
        primary: ['Restore 1.0.0', 'primary ghost', 'Put back the copy the app saved before it last changed this mod', null],
        note: ['small muted', 'https://x/r.json: HTTP 404 Not Found'], menu: [] }],
      ['unavailable, removed copy without a version', { installed_version: null, latest: null, latest_error: null,
        backup_version: null, backup_is_uninstall: true },
      { pills: [['pill bad', 'Download unavailable', '']],
        primary: ['Restore the removed copy', 'primary ghost', 'Put back the copy the app saved before it last changed this mod', null],
        note: null, menu: [] }],
      ['not installed, removed copy kept', { installed_version: null, channel: 'beta', latest: v('2.0.0-rc.1'),
        backup_version: '1.0.0', backup_is_uninstall: true, homepage: 'https://kelvorsmods.com/q/' },
      { pills: [['pill rc', 'Beta 2.0.0-rc.1', BETA_TIP]],
        primary: ['Install', 'primary', 'Download and install 2.0.0-rc.1 into your AddOns folder', "Install Kelvor's Quorral 2.0.0-rc.1"],
        note: null, menu: [['Restore 1.0.0', 'Put back the copy the app saved before it last changed this mod', ''], WEBSITE] }],
      ['update available on beta', { installed_version: '1.1.0', installed_channel: 'stable', update_available: true,
        channel: 'beta', latest: v('1.2.0-beta.2'), backup_version: '1.0.0' },
      { pills: [INSTALLED, ['pill ok', 'Stable 1.1.0', '']],
        primary: ['Update to 1.2.0-beta.2', 'primary highlight', 'Your settings are kept. /reload in game afterwards.',
          "Update Kelvor's Quorral to 1.2.0-beta.2"],
        note: ['small update-note', 'Update available: beta 1.2.0-beta.2'],
        menu: [['Go back to 1.0.0', 'Swap back to the version this one replaced', ''], UNINSTALL] }],
      ['beta installed, Beta off', { installed_version: '1.3.0-beta.1', installed_channel: 'beta', installed_newer: true,
        beta_on: false, latest: v('1.2.0') },
      { pills: [INSTALLED, ['pill rc', 'Beta 1.3.0-beta.1', BETA_TIP]],
        primary: ['Switch to stable 1.2.0', 'primary ghost', 'Install the stable release in place of the beta build', null],
        note: ['small muted', 'Stable is 1.2.0.'], menu: [UNINSTALL] }],
      ['newer than published, Beta on', { installed_version: '1.3.0', installed_channel: null, installed_newer: true,
        beta_on: true, latest: v('1.2.0'), homepage: 'https://kelvorsmods.com/q/' },
      { pills: [INSTALLED, ['pill', '1.3.0', '']], primary: null, note: ['small muted', 'Newer than the published 1.2.0.'],
        menu: [['Install 1.2.0 instead', 'Replace what is installed with 1.2.0', ''], UNINSTALL, WEBSITE] }],
      ['current', { backup_version: '1.1.0', backup_is_uninstall: false },
        { pills: [INSTALLED, ['pill ok', 'Stable 1.2.0', '']], primary: null, note: null,
          menu: [['Reinstall', 'Download and install 1.2.0 again', ''],
            ['Go back to 1.1.0', 'Swap back to the version this one replaced', ''], UNINSTALL] }],
      ['installed, uninstall backup', { backup_version: '1.1.0', backup_is_uninstall: true },
        { pills: [INSTALLED, ['pill ok', 'Stable 1.2.0', '']], primary: null, note: null,
          menu: [['Reinstall', 'Download and install 1.2.0 again', ''], UNINSTALL] }],
    ];
    const rows = cases.map(([, over], i) => fx.row({ id: `m${i}`, ...over }));
    await withPage({ replies: withRows(rows) }, async (page) => {
      const cards = await describeCards(page);
      cases.forEach(([label, , want], i) => {
        const { pills, primary, note, menu } = cards[i];
        assert.deepEqual({ pills, primary, note, menu }, want, label);
        assert.equal(cards[i].labelled, "Kelvor's Quorral");
        assert.deepEqual(cards[i].menuLabel, menu.length ? ['...', 'More actions', "More actions for Kelvor's Quorral", 'group',
          "More actions for Kelvor's Quorral"] : null, label);
      });
    });
  });

  test('letters, icons and the optional parts and companion blocks', async () => {
    const rows = [
      fx.row({ id: 'a', name: "Kelvor's  Guide" }),
      fx.row({ id: 'b', name: '' }),
      fx.row({ id: 'c', name: "Kelvor's" }),
      fx.row({ id: 'd', name: 'émile', icon: 'https://icons.test/missing.png' }),
      fx.row({ id: 'e', name: 'Ok', icon: 'https://icons.test/ok.png', has_companion: true,
        optional: [['KelvorRoutes', 'Routes', true, true], ['KelvorMaps', 'KelvorMaps', false, false]] }),
      fx.row({ id: 'f', name: 'Off', icon: 'http://icons.test/plain.png', installed_version: null, has_companion: true,
        optional: [['KelvorRoutes', 'Routes', true, true]] }),
    ];
    // The status stays unanswered, so the block still shows what its card was born with.
    await withPage({ replies: withRows(rows, { companion_status: { pending: true } }) }, async (page) => {
      await h.waitFor(page, () => !document.querySelector('article[data-id="d"] img'));
      const cards = await page.evaluate(() => Array.from(document.querySelectorAll('article.mod')).map((card) => {
        const icon = card.firstElementChild;
        return [icon.tagName, icon.className, icon.tagName === 'IMG' ? icon.getAttribute('src') : icon.textContent,
          Array.from(card.querySelectorAll('.optional label')).map((l) => [l.textContent.trim(), l.querySelector('input').checked]),
          card.querySelector('.optional') && card.querySelector('.optional').textContent.slice(0, 41),
          card.querySelector('.companion') && [card.querySelector('.companion').id, card.querySelector('.companion').textContent]];
      }));
      assert.deepEqual(cards, [
        ['DIV', 'icon ph', 'G', [], null, null],
        ['DIV', 'icon ph', 'K', [], null, null],
        ['DIV', 'icon ph', 'K', [], null, null],
        ['DIV', 'icon ph', 'é', [], null, null],
        ['IMG', 'icon', 'https://icons.test/ok.png', [['Routes', true], ['KelvorMaps', false]],
          'GuidesPick the ones you want in the game.', ['comp-e', 'Checking the companion...']],
        ['DIV', 'icon ph', 'O', [], null, null],
      ]);
      assert.ok(page.httpsRequests.every((url) => url.startsWith('https://icons.test/')));
      assert.deepEqual(await h.callsOf(page, 'companion_status'), [{ id: 'e' }]);
    });
  });
});

describe('release notes', () => {
  test('changelogHtml', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      const cases = [
        [null, '<p class="muted">No notes for this version.</p>'],
        ['', '<p class="muted">No notes for this version.</p>'],
        ['New:\n- a **bold** word and `code`', '<h3 class="note-head">New</h3><ul><li>a <b>bold</b> word and <code>code</code></li></ul>'],
        ['  - one\r\n* two\n\n   \nplain line\n## Fixed things\n-three', '<ul><li>one</li><li>two</li></ul><p>plain line</p><h3 class="note-head">Fixed things</h3><p>-three</p>'],
        ['Known Issues Here:\nlowercase:\nA label that is much too long:\nX1:', '<h3 class="note-head">Known Issues Here</h3><p>lowercase:</p><p>A label that is much too long:</p><p>X1:</p>'],
        ['#nospace\n- <b>x</b> & "q"', '<p>#nospace</p><ul><li>&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot;</li></ul>'],
        ['`` empty and **** none', '<p>`` empty and **** none</p>'],
        ['`a*b` then **a`b** and ** **', '<p><code>a*b</code> then <b>a`b</b> and <b> </b></p>'],
        ['line one\rstill one', '<p>line one\rstill one</p>'],
      ];
      const got = await page.evaluate((cs) => cs.map((c) => changelogHtml(c[0])), cases);
      cases.forEach(([input, want], i) => assert.equal(got[i], want, JSON.stringify(input)));
    });
  });

  test('historyHtml and the lazy "What\'s new since" detail asks once, even after a failure', async () => {
    const rows = [
      fx.row({ id: 'a', installed_version: '1.0.0', update_available: true,
        latest: fx.latest('1.2.0', { release_json: 'https://kelvorsmods.com/r/a.json' }) }),
      fx.row({ id: 'b', installed_version: '1.0.0', update_available: true,
        latest: fx.latest('1.2.0', { release_json: 'https://kelvorsmods.com/r/b.json' }) }),
      fx.row({ id: 'c', latest: fx.latest('1.2.0', { date: null, changelog: null }) }),
    ];
    const history = [
      { version: '1.2.0', date: '2025-03-01', new: ['**Maps**'], improved: [], fixed: ['a <crash>'] },
      { version: '1.1.0', date: null, new: [], improved: ['speed'], fixed: [] },
    ];
    const replies = withRows(rows, { whats_new: [{ value: history }, { error: 'This release has no history.' }] });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await page.evaluate(() => [historyHtml([]), historyHtml(null)]),
        ['<p class="small muted">No notes for these versions.</p>', '<p class="small muted">No notes for these versions.</p>']);
      const summaries = await page.evaluate(() => Array.from(document.querySelectorAll('details.whats > summary')).map((s) => s.textContent));
      assert.deepEqual(summaries, ["What's new since 1.0.0", "What's new since 1.0.0", "What's in 1.2.0"]);
      assert.equal(await page.evaluate(() => document.querySelector('article[data-id="c"] .whats-body').innerHTML),
        '<p class="muted">No notes for this version.</p>');
      assert.equal(await page.evaluate(() => document.querySelector('article[data-id="a"] .whats-body').innerHTML),
        '<p class="small muted">Loading...</p>');

      // The detail asks when its toggle event runs, a task after the click: wait for the answer drawn.
      const answered = (id) => !document.querySelector(`article[data-id="${id}"] .whats-body`).innerHTML.includes('Loading...');
      await page.click('article[data-id="a"] details.whats > summary');
      await h.waitFor(page, answered, 'a');
      assert.equal(await page.evaluate(() => document.querySelector('article[data-id="a"] .whats-body').innerHTML),
        '<div class="wn-entry"><b>1.2.0</b> <span class="small muted">2025-03-01</span><h3 class="note-head">New</h3><ul><li><b>Maps</b></li></ul>'
        + '<h3 class="note-head">Fixed</h3><ul><li>a &lt;crash&gt;</li></ul></div>'
        + '<div class="wn-entry"><b>1.1.0</b><h3 class="note-head">Improved</h3><ul><li>speed</li></ul></div>');
      await page.click('article[data-id="b"] details.whats > summary');
      await h.waitFor(page, answered, 'b');
      assert.equal(await page.evaluate(() => document.querySelector('article[data-id="b"] .whats-body').textContent),
        'This release has no history.');
      for (let i = 0; i < 2; i += 1) {
        await page.click('article[data-id="b"] details.whats > summary');
        await h.settle(page);
      }
      assert.deepEqual(await h.callsOf(page, 'whats_new'), [{ id: 'a' }, { id: 'b' }]);
    });
  });
});

describe('optional parts', () => {
  test('switching a part disables every box, reports the result and redraws the list', async () => {
    const rows = [fx.row({ optional: [['KelvorRoutes', 'Routes', true, true], ['KelvorMaps', 'Maps', false, false]] })];
    const done = (restart) => ({ outcome: { old_version: null, new_version: '1.2.0', restart_needed: restart, folders: [] }, changelog: null, note: null });
    const cases = [
      ['KelvorMaps', { value: done(false) }, ['notice ok', 'Maps installed. Type /reload in game.']],
      ['KelvorMaps', { value: done(true) }, ['notice ok', 'Maps installed. Restart the game to see the change.']],
      ['KelvorMaps', { value: null }, ['notice ok', 'Maps installed. Restart the game to see the change.']],
      ['KelvorRoutes', { value: null }, ['notice ok', 'Routes removed. Restart the game to see the change.']],
      ['KelvorRoutes', { error: 'could not move KelvorRoutes: Device or resource busy (os error 16)' }, ['notice error',
        'A file is in use, most likely by the game. Close VoD Ezuvove and try again.could not move KelvorRoutes: Device or resource busy (os error 16)']],
    ];
    for (const [folder, reply, want] of cases) {
      await withPage({ replies: withRows(rows, { set_optional: { pending: true } }) }, async (page) => {
        await page.click(`article.mod .opt-box[data-index="${folder === 'KelvorRoutes' ? 0 : 1}"]`);
        await h.settle(page);
        assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('input.opt-box')).map((b) => b.disabled)), [true, true]);
        await page.evaluate((r) => window.__km.settle('set_optional', r), reply);
        await h.settle(page);
        assert.deepEqual(await h.callsOf(page, 'set_optional'), [{ id: 'quorral', folder, on: folder === 'KelvorMaps' }]);
        assert.deepEqual(await noticeText(page), want);
        assert.equal(await count(page, 'load_catalog'), 2);
        assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('input.opt-box')).map((b) => b.disabled)), [false, false]);
      });
    }
  });
});

describe('act', () => {
  const outcome = (old_version, new_version, restart_needed) => ({ old_version, new_version, restart_needed, folders: ['KelvorQuorral'] });

  test('done messages for install, update, uninstall and rollback', async () => {
    const cases = [
      ['Reinstall', 'install_mod', { outcome: outcome('1.2.0', '1.2.0', false), changelog: null, note: null },
        "Kelvor's Quorral 1.2.0 installed. Type /reload in game.", []],
      ['Reinstall', 'install_mod', { outcome: outcome(null, '1.2.0', true), changelog: 'New:\n- maps', note: 'Type /reload in game to load the new version. <b>' },
        "Kelvor's Quorral 1.2.0 installed. Restart the game to load it.", ['Type /reload in game to load the new version. <b>', "What's new"]],
      ['Reinstall', 'install_mod', { outcome: outcome('1.1.0', '1.2.0', false), changelog: null, note: null },
        "Kelvor's Quorral updated to 1.2.0. Type /reload in game.", []],
      ['Uninstall', 'uninstall_mod', { outcome: outcome('1.2.0', null, false), changelog: 'ignored', note: null },
        "Kelvor's Quorral removed. Your saved data was not touched. Restart the game.", []],
      ['Go back to 1.1.0', 'rollback_mod', { outcome: outcome('1.2.0', '1.1.0', true), changelog: null, note: null },
        "Kelvor's Quorral is back on 1.1.0. Restart the game to load it.", []],
      ['Go back to 1.1.0', 'rollback_mod', { outcome: outcome('1.2.0', null, false), changelog: null, note: null },
        "Kelvor's Quorral is back on the earlier version. Type /reload in game.", []],
    ];
    for (const [entry, command, reply, line, extra] of cases) {
      const replies = withRows([fx.row({ backup_version: '1.1.0' })], { [command]: { pending: true } });
      await withPage({ replies }, async (page) => {
        await page.click('details.more > summary');
        await page.click(`details.more .menu button:text-is("${entry}")`);
        await h.waitFor(page, (c) => window.__km.commands().includes(c), command);
        const pendingView = await page.evaluate(() => [pageState.busy, document.querySelector('details.more').open,
          Array.from(document.querySelectorAll('article.mod button')).every((b) => b.disabled),
          document.getElementById('notice').className, document.querySelector('#notice p').textContent]);
        const label = { install_mod: 'Downloading and checking', uninstall_mod: 'Removing', rollback_mod: 'Swapping versions' }[command];
        assert.deepEqual(pendingView, [true, false, true, 'notice info', `${label}: Kelvor's Quorral...`]);
        await page.evaluate(([c, r]) => window.__km.settle(c, { value: r }), [command, reply]);
        await h.settle(page);
        assert.deepEqual(await h.callsOf(page, command), [{ id: 'quorral' }]);
        assert.deepEqual(await page.evaluate(() => {
          const box = document.getElementById('notice');
          return [box.className, box.querySelector('p.done-line').innerHTML,
            Array.from(box.querySelectorAll('p.small, details > summary')).map((e) => e.textContent),
            box.querySelector('#back-to-mods').textContent, pageState.busy];
        }), ['notice ok', `<b>${line.replace(/'/g, "'")}</b>`, extra, 'Back to my mods', false]);
        assert.equal(await count(page, 'load_catalog'), 2, 'the list is redrawn after the action');
        if (command === 'uninstall_mod') {
          assert.deepEqual(await h.callsOf(page, 'ask'), [{ message: "Remove Kelvor's Quorral from the game? Your settings and saved data stay. You can restore it from here afterwards.",
            title: 'Uninstall', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'Keep it' }]);
        }
        await page.evaluate(() => window.scrollTo(0, 50));
        await page.click('#back-to-mods');
        assert.deepEqual(await page.evaluate(() => [document.getElementById('notice').classList.contains('hidden'),
          document.activeElement.id]), [true, 'mods']);
      });
    }
  });

  test('one action at a time; cancelling the question sends nothing; failures redraw too', async () => {
    const rows = [fx.row(), fx.row({ id: 'other', name: 'Other', installed_version: null })];
    const replies = withRows(rows, { install_mod: { pending: true } });
    await withPage({ replies, askAnswer: false }, async (page) => {
      await page.click('details.more > summary');
      await page.click('details.more .menu button:text-is("Uninstall")');
      await h.settle(page);
      assert.equal((await h.callsOf(page, 'ask')).length, 1);
      assert.deepEqual(await page.evaluate(() => [pageState.busy, Array.from(document.querySelectorAll('article.mod button')).some((b) => b.disabled),
        document.getElementById('notice').classList.contains('hidden')]), [false, false, true]);
      assert.equal(await count(page, 'uninstall_mod'), 0);

      await page.click('article[data-id="other"] button.primary');
      await h.waitFor(page, () => window.__km.commands().includes('install_mod'));
      await page.click('details.more > summary');
      await page.click('details.more .menu button:text-is("Reinstall")');
      await page.evaluate(() => act('quorral', 'rollback', 'x', null));
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'install_mod'), [{ id: 'other' }]);
      assert.equal(await count(page, 'rollback_mod'), 0);

      await page.evaluate(() => window.__km.settle('install_mod', { error: 'Other: sha256 mismatch <b>bad</b>' }));
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => {
        const box = document.getElementById('notice');
        // The first line takes the focus after the redraw, which adds its tab index.
        return [box.className, box.innerHTML.replace(/^<button[^>]*>x<\/button>/, '').replace(' tabindex="-1"', ''),
          pageState.busy];
      }), ['notice error', '<p><b>Other:</b></p><p><b>The download didn\'t match what kelvorsmods.com published, so it wasn\'t installed. Try again in a minute.</b></p>'
        + '<p class="small muted">Other: sha256 mismatch &lt;b&gt;bad&lt;/b&gt;</p>', false]);
      assert.equal(await count(page, 'load_catalog'), 2);
      assert.equal(await page.evaluate(() => document.querySelector('article[data-id="other"] button.primary').disabled), false);
    });
  });
});

describe('hostile catalog', () => {
  test('markup, quotes and non-https addresses in every text inject nothing and open nothing', async () => {
    const evil = '"><img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>\'<b>';
    const row = fx.row({
      id: `q${evil}`, name: `${evil} name`, description: evil, icon: 'javascript:window.__pwned=3',
      homepage: 'javascript:window.__pwned=4', installed_version: `1${evil}`, installed_channel: evil,
      latest: fx.latest(`2${evil}`, { date: evil, changelog: `New:\n- ${evil}\n${evil}`, release_json: null }),
      update_available: true, channel: evil, backup_version: evil, has_companion: true,
      optional: [[evil, evil, true, true]],
    });
    const second = fx.row({ id: 'file', icon: 'file:///etc/passwd', homepage: 'file:///etc/passwd', latest: null,
      latest_error: evil, installed_version: null, backup_is_uninstall: true, backup_version: evil });
    const reply = fx.catalog([row, second], {
      skipped: [evil], offline: evil, cached_at: null,
      coming_soon: { icon: 'file:///etc/passwd', title: evil, tag: evil, text: evil, url: 'javascript:window.__pwned=5' },
    });
    const replies = fx.replies({ load_catalog: { value: reply }, game_info: { value: fx.gameInfo({ game_dir: evil, addons_dir: evil,
      current: fx.candidate({ game: evil, version: evil, path: evil }) }) } });
    await withPage({ replies }, async (page) => {
      await page.click('.coming-soon');
      await page.click('article.mod details.whats > summary');
      await page.click('article.mod details.more > summary');
      await h.settle(page);
      const view = await page.evaluate(() => ({
        scripts: document.querySelectorAll('script').length,
        imgs: Array.from(document.querySelectorAll('img')).map((i) => i.getAttribute('src')),
        handlers: Array.from(document.querySelectorAll('*')).filter((el) => Array.from(el.attributes).some((a) => /^on/i.test(a.name))).length,
        links: Array.from(document.querySelectorAll('a')).map((a) => a.getAttribute('href')),
        bolds: Array.from(document.querySelectorAll('#mods b, #game b, #beta b')).map((b) => b.textContent),
        pwned: window.__pwned,
        menu: Array.from(document.querySelectorAll('details.more .menu button')).map((b) => b.textContent),
        name: document.querySelector('article.mod h2').textContent,
        companion: document.querySelector('article.mod .companion').id,
      }));
      assert.deepEqual(view.imgs, ['logo.png']);
      assert.equal(view.scripts, 1);
      assert.equal(view.handlers, 0);
      assert.deepEqual(view.links, ['#mods', '#', '#', '#', '#']);
      assert.equal(view.pwned, undefined);
      assert.equal(view.name, `${evil} name`);
      assert.equal(view.companion, `comp-q${evil}`);
      assert.deepEqual(view.bolds, ["Can't reach kelvorsmods.com right now.", 'Guides']);
      assert.ok(!view.menu.includes('Website'));
      assert.deepEqual(await h.callsOf(page, 'openUrl'), []);
      assert.equal(await page.evaluate(() => document.querySelector('#notice p').textContent),
        'Only https addresses are opened. This address was not: javascript:window.__pwned=5');
      assert.deepEqual(page.httpsRequests, []);
      const ownFiles = ['/favicon.ico', ...h.PAGE_FILES.map((name) => '/' + name)];
      assert.deepEqual(fileEnv.env.server.requests.filter((r) => !ownFiles.includes(r)), []);
      assert.deepEqual(await h.callsOf(page, 'companion_status'), [{ id: `q${evil}` }]);
      assert.deepEqual(page.errors, []);
    });
  });
});
