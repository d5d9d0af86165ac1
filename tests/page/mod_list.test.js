// The mod list: slow, failed and offline states, the retry, quiet rechecks, update alerts, the coming-soon
// card and the skipped mods.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const SLOW = 'Still loading the mod list... the connection is slow.';
const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const listText = (page) => page.evaluate(() => document.getElementById('mods').textContent.trim());
const count = async (page, name) => (await h.commands(page)).filter((n) => n === name).length;

describe('loading states', () => {
  test('the slow line appears at 6,000 ms, not at 5,999 ms, and never over cards', async () => {
    await withPage({ replies: fx.replies({ load_catalog: { pending: true } }) }, async (page) => {
      await page.clock.runFor(5999);
      assert.equal(await listText(page), 'Loading the catalog...');
      await page.clock.runFor(1);
      assert.equal(await listText(page), SLOW);
      await page.evaluate((v) => window.__km.settle('load_catalog', { value: v }), fx.catalog());
      await h.settle(page);
      assert.equal(await page.evaluate(() => document.querySelectorAll('article.mod').length), 1);

      await page.evaluate(() => { renderMods(false, true); });
      await page.clock.runFor(7000);
      assert.equal(await page.evaluate(() => document.querySelectorAll('article.mod').length), 1);
      await page.evaluate((v) => window.__km.settle('load_catalog', { value: v }), fx.catalog());
      await h.settle(page);
      assert.doesNotMatch(await listText(page), /Still loading/);
    });
  });

  test('every failed load shows the one failure panel, with the escaped error text in its own paragraph', async () => {
    const cases = [
      ['a network failure', 'https://kelvorsmods.com/catalog.json: error sending request', null],
      ['a catalog that arrived unreadable', 'Could not read the mod catalog. https://x/c.json: Invalid encoding', null],
      ['markup in the error', 'Could not read the mod catalog. <b>bad</b> & "worse"',
        'Could not read the mod catalog. &lt;b&gt;bad&lt;/b&gt; &amp; "worse"'],
      ['an empty error', '', null],
    ];
    for (const [what, error, escaped] of cases) {
      await withPage({ replies: fx.replies({ load_catalog: { error } }) }, async (page) => {
        assert.deepEqual(await page.evaluate(() => {
          const panel = document.querySelector('#mods > .warn');
          return [panel.getAttribute('role'), Array.from(panel.querySelectorAll('p')).map((p) => p.innerHTML),
            panel.querySelector('.row').innerHTML];
        }), ['alert', ["<b>Can't reach the mod list.</b>", escaped === null ? error : escaped,
          'Check your internet connection. Trying again every 30 seconds.'],
        '<button type="button" id="retry-now" title="Check kelvorsmods.com again now">Try again</button>'], what);
      });
    }
  });

  test('a failed load shows the failure panel, and two failures leave one retry', async () => {
    const replies = fx.replies({ load_catalog: [{ error: 'error sending request <x>' }, { error: 'timed out' },
      { value: fx.catalog() }] });
    await withPage({ replies }, async (page) => {
      await page.evaluate(() => showNotice('info', '<p>kept</p>'));
      assert.deepEqual(await page.evaluate(() => {
        const panel = document.querySelector('#mods > .warn');
        const button = panel.querySelector('#retry-now');
        return [panel.getAttribute('role'), Array.from(panel.querySelectorAll('p')).map((p) => p.innerHTML),
          button.textContent, button.title, pageState.lastCheck];
      }), ['alert', ["<b>Can't reach the mod list.</b>", 'error sending request &lt;x&gt;',
        'Check your internet connection. Trying again every 30 seconds.'], 'Try again', 'Check kelvorsmods.com again now', 0]);
      // The start stopped at no view: the bug bar was still asked after the failed load.
      assert.equal(await count(page, 'bug_status'), 1);
      assert.equal(await count(page, 'update_alerts'), 0);

      await page.clock.runFor(10000);
      await page.click('#retry-now');
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 2);
      assert.equal(await page.isVisible('#notice'), true, 'a failed retry leaves the message box');
      await page.clock.runFor(29999);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 2);
      await page.clock.runFor(1);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 3);
      assert.equal(await page.evaluate(() => document.querySelectorAll('article.mod').length), 1);
      await page.clock.runFor(60000);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 3, 'an online answer cancels the retry');
    });
  });

  test('after a failure the next equal quiet answer is drawn again', async () => {
    const good = fx.catalog();
    const replies = fx.replies({ load_catalog: [{ value: good }, { error: 'dns error' }, { value: good }] });
    await withPage({ replies }, async (page) => {
      await page.evaluate(() => renderMods(false));
      await h.settle(page);
      assert.match(await listText(page), /^Can't reach the mod list\./);
      await page.evaluate(() => renderMods(false, true));
      await h.settle(page);
      assert.equal(await page.evaluate(() => document.querySelectorAll('article.mod').length), 1);
      await page.clock.runFor(30000);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 3);
    });
  });

  test('an offline answer: banner, date or "earlier", disabled installs, usable uninstall and rollback', async () => {
    const mods = [
      fx.row({ backup_version: '1.1.0', optional: [['KelvorRoutes', 'Routes', true, true]], homepage: 'https://kelvorsmods.com/q/' }),
      fx.row({ id: 'guide', name: 'Guide', installed_version: null }),
    ];
    for (const cachedAt of [null, 1741500000]) {
      const reply = fx.catalog(mods, { offline: 'https://kelvorsmods.com/catalog.json: error sending request', cached_at: cachedAt });
      await withPage({ replies: fx.replies({ load_catalog: { value: reply } }) }, async (page) => {
        const view = await page.evaluate(() => {
          const banner = document.querySelector('#mods > .warn.offline');
          const buttons = Array.from(document.querySelectorAll('#mods article button[data-act]'));
          return {
            first: document.getElementById('mods').firstElementChild === banner,
            role: banner.getAttribute('role'),
            paras: Array.from(banner.querySelectorAll('p')).map((p) => p.textContent),
            row: banner.querySelector('.row').textContent,
            buttons: buttons.map((b) => [b.textContent, b.disabled, b.disabled ? b.title : '']),
            boxes: Array.from(document.querySelectorAll('input.opt-box')).map((b) => b.disabled),
            when: new Date(1741500000 * 1000).toLocaleString(),
          };
        });
        assert.equal(view.first, true);
        assert.equal(view.role, 'status');
        assert.deepEqual(view.paras, ["Can't reach kelvorsmods.com right now.",
          `Showing the mod list from ${cachedAt ? view.when : 'earlier'}. Installing and updating wait for the connection; everything else works. Trying again every 30 seconds.`]);
        assert.equal(view.row, 'https://kelvorsmods.com/catalog.json: error sending requestTry again');
        const needs = 'Needs a connection to kelvorsmods.com';
        assert.deepEqual(view.buttons, [['Reinstall', true, needs], ['Go back to 1.1.0', false, ''], ['Uninstall', false, ''],
          ['Website', false, ''], ['Install', true, needs]]);
        assert.deepEqual(view.boxes, [true]);
        assert.equal(await count(page, 'update_alerts'), 1);
        await page.clock.runFor(30000);
        await h.settle(page);
        assert.equal(await count(page, 'load_catalog'), 2, 'an offline answer retries after 30 s');
        await page.click('#retry-now');
        await h.settle(page);
        assert.equal(await count(page, 'load_catalog'), 3);
      });
    }
  });

  // The banner names the host the catalog is read from: the maker's site for its own hosts, else the
  // address in force (a mirror, a copy on this computer).
  test('the offline banner, its Try again and the disabled installs name the catalog host in force', async () => {
    const cases = [
      ['https://kelvorsmods.com/catalog.json', 'kelvorsmods.com'],
      ['https://cdn.kelvorsmods.com/v2/catalog.json', 'kelvorsmods.com'],
      ['https://mirror.example.org/km/catalog.json', 'mirror.example.org'],
      ['http://127.0.0.1:8080/catalog.json', '127.0.0.1:8080'],
      ['https://notkelvorsmods.com/catalog.json', 'notkelvorsmods.com'],
      ['not an address', 'kelvorsmods.com'],
    ];
    for (const [address, host] of cases) {
      const replies = fx.replies({ game_info: { value: fx.gameInfo({ catalog_url: address }) },
        load_catalog: { value: fx.catalog([fx.row({ installed_version: null })], { offline: `${address}: dns error` }) } });
      await withPage({ replies }, async (page) => {
        assert.deepEqual(await page.evaluate(() => [
          document.querySelector('#mods > .warn.offline b').textContent, document.getElementById('retry-now').title,
          document.querySelector('button[data-act="install"]').title]),
        [`Can't reach ${host} right now.`, `Check ${host} again now`, `Needs a connection to ${host}`], address);
      });
    }
  });

  test('an offline answer stills the disabled "Update to ..." button; online it pulses', async () => {
    const update = fx.row({ installed_version: '1.1.0', update_available: true });
    const pulse = (page) => page.evaluate(() => {
      const button = document.querySelector('article.mod button.primary');
      return [button.textContent, button.disabled, getComputedStyle(button).animationName];
    });
    for (const [offline, want] of [['dns error', ['Update to 1.2.0', true, 'none']], [null, ['Update to 1.2.0', false, 'pulse']]]) {
      await withPage({ replies: fx.replies({ load_catalog: { value: fx.catalog([update], { offline }) } }) }, async (page) => {
        assert.deepEqual(await pulse(page), want, String(offline));
      });
    }
  });

  test('empty lists: the online empty line, and only the banner when offline', async () => {
    for (const [offline, want] of [[null, 'No mods in the catalog yet.'], ['dns error', "Can't reach kelvorsmods.com right now."]]) {
      await withPage({ replies: fx.replies({ load_catalog: { value: fx.catalog([], { offline }) } }) }, async (page) => {
        assert.deepEqual(await page.evaluate(() => Array.from(document.getElementById('mods').children)
          .map((el) => el.querySelector('b') ? el.querySelector('b').textContent : el.textContent)), [want]);
        assert.deepEqual(await h.callsOf(page, 'update_alerts'), [{ pending: [] }]);
      });
    }
  });

  test('no usable game folder disables every install, rollback and uninstall button', async () => {
    const info = fx.gameInfo({ found: false, current: null });
    const mods = [fx.row({ backup_version: '1.1.0', homepage: 'https://kelvorsmods.com/q/' }),
      fx.row({ id: 'b', installed_version: null, latest: null, backup_is_uninstall: true, backup_version: '0.9' })];
    await withPage({ replies: fx.replies({ game_info: { value: info }, load_catalog: { value: fx.catalog(mods) } }) }, async (page) => {
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#mods button[data-act]'))
        .map((b) => [b.textContent, b.disabled])),
      [['Reinstall', true], ['Go back to 1.1.0', true], ['Uninstall', true], ['Website', false], ['Restore 0.9', true]]);
    });
  });
});

describe('rechecks and alerts', () => {
  test('an equal quiet answer keeps the drawn nodes; a different answer or game state redraws', async () => {
    const first = fx.catalog();
    const changed = fx.catalog([fx.row({ description: 'Routes, guides and maps.' })]);
    const replies = fx.replies({ load_catalog: [{ value: first }, { value: first }, { value: changed }, { value: changed }] });
    await withPage({ replies }, async (page) => {
      await page.click('details.whats > summary');
      await page.evaluate(() => { document.querySelector('article.mod').drawnBefore = true; });
      await page.evaluate(() => renderMods(false, true));
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => [document.querySelector('article.mod').drawnBefore,
        document.querySelector('details.whats').open]), [true, true]);

      await page.evaluate(() => renderMods(false, true));
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => [document.querySelector('article.mod').drawnBefore,
        document.querySelector('article.mod .desc').textContent]), [undefined, 'Routes, guides and maps.']);

      await page.evaluate(() => {
        document.querySelector('article.mod').drawnBefore = true;
        pageState.info.found = false;
      });
      await page.evaluate(() => renderMods(false, true));
      await h.settle(page);
      assert.equal(await page.evaluate(() => document.querySelector('article.mod').drawnBefore), undefined);
      assert.equal(await count(page, 'update_alerts'), 4, 'every answer is handed to the update alerts');
    });
  });

  test('a non-quiet load redraws an equal answer, and clearNotice hides the message box', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      await page.evaluate(() => { document.querySelector('article.mod').drawnBefore = true; showNotice('ok', '<p>x</p>'); });
      await page.evaluate(() => renderMods(false));
      await h.settle(page);
      assert.deepEqual(await page.evaluate(() => [document.querySelector('article.mod').drawnBefore,
        document.getElementById('notice').classList.contains('hidden')]), [undefined, false]);
      await page.click('#refresh');
      await h.settle(page);
      assert.equal(await page.isVisible('#notice'), false);
      assert.deepEqual((await h.commands(page)).slice(-4), ['load_catalog', 'update_alerts', 'bug_status', 'app_update_check']);
    });
  });

  test('pending updates go to update_alerts in row order; a failure is ignored', async () => {
    const mods = [
      fx.row({ id: 'a', name: 'A', installed_version: '1.0', update_available: true, latest: fx.latest('1.1') }),
      fx.row({ id: 'b', name: 'B' }),
      fx.row({ id: 'c', name: 'C', installed_version: '0.1', update_available: true, latest: fx.latest('2.0-beta', {}),
        channel: 'beta' }),
    ];
    const replies = fx.replies({ load_catalog: { value: fx.catalog(mods) }, update_alerts: { error: 'no settings' } });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await h.callsOf(page, 'update_alerts'), [{ pending: [
        { id: 'a', name: 'A', version: '1.1' }, { id: 'c', name: 'C', version: '2.0-beta' }] }]);
      assert.equal(await page.isVisible('#notice'), false);
      assert.deepEqual(page.errors, []);
    });
  });
});

describe('announcement and skipped mods', () => {
  test('the coming-soon card with and without a link, its icon, and the skipped line', async () => {
    const soon = { icon: 'https://icons.test/missing-atlas.png', title: "Kelvor's Atlas", tag: 'Soon', text: 'Maps <b>for</b> all.',
      url: 'https://kelvorsmods.com/atlas/' };
    const reply = fx.catalog([fx.row()], { coming_soon: soon, skipped: ['bad-id: not a plain name', 'x <y>'] });
    await withPage({ replies: fx.replies({ load_catalog: { value: reply } }) }, async (page) => {
      await h.waitFor(page, () => !document.querySelector('.coming-soon img'));
      assert.deepEqual(await page.evaluate(() => {
        const card = document.querySelector('.coming-soon');
        return [card.tagName, card.getAttribute('href'), card.querySelector('.cs-title').textContent,
          card.querySelector('.pill').textContent, card.querySelector('.small').innerHTML,
          document.querySelector('.skipped').textContent, card.previousElementSibling.tagName];
      }), ['A', '#', "Kelvor's Atlas", 'Soon', 'Maps &lt;b&gt;for&lt;/b&gt; all.',
        'Skipped: bad-id: not a plain name; x <y>', 'ARTICLE']);
      await page.click('.coming-soon');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'openUrl'), [{ url: 'https://kelvorsmods.com/atlas/' }]);
      assert.equal(page.url(), `${fileEnv.env.server.origin}/index.html`);
    });

    const plain = fx.catalog([], { coming_soon: { icon: 'https://icons.test/a.png', title: 'T', tag: null, text: null, url: null } });
    await withPage({ replies: fx.replies({ load_catalog: { value: plain } }) }, async (page) => {
      assert.deepEqual(await page.evaluate(() => {
        const card = document.querySelector('.coming-soon');
        return [card.tagName, card.textContent, !!card.querySelector('img.icon.small-icon'),
          card.querySelector('img') && card.querySelector('img').getAttribute('src')];
      }), ['DIV', 'T', true, 'https://icons.test/a.png']);
    });
  });
});
