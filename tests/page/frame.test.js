// The page frame: shared helpers, the start sequence, keyboard and click handling, timers, the document,
// palettes, narrow-window rules and the modules' imports.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const fx = require('./fixtures');

const SITE = 'kelvorsmods.com';
const MINUTE = 60000;

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const PLAIN = [
  "Can't reach kelvorsmods.com. Check your internet connection, then try again.",
  "The app can't write to the game's AddOns folder. Close the game and try again. If it keeps happening, check that the folder isn't read-only.",
  'A file is in use, most likely by the game. Close VoD Ezuvove and try again.',
  'The disk is full. Free some space and try again.',
  "The download didn't match what kelvorsmods.com published, so it wasn't installed. Try again in a minute.",
];
const PHRASES = [
  ['error sending request', 'dns error', 'connection refused', 'timed out', 'network is unreachable',
    'failed to lookup', 'no route to host', 'connection reset'],
  ['permission denied', 'access is denied', 'os error 5', 'os error 13', 'read-only file system'],
  ['being used by another process', 'os error 32', 'resource busy'],
  ['no space left', 'os error 28', 'os error 112'],
  ['sha256', 'checksum', 'hash mismatch'],
];

function escText(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}
function plainMarkup(row, raw) {
  return `<p><b>${escText(PLAIN[row])}</b></p><p class="small muted">${escText(raw)}</p>`;
}

describe('shared helpers', () => {
  test('PLAIN_ERRORS: every phrase in any letter case, the os error number rule, first row wins', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      const cases = [];
      PHRASES.forEach((phrases, row) => phrases.forEach((phrase) => {
        cases.push([`Failed: ${phrase} (x)`, row]);
        cases.push([`FAILED: ${phrase.toUpperCase()}`, row]);
      }));
      cases.push(
        ['could not set KelvorQuorral aside: Permission denied (os error 13)', 1],
        ['something failed (os error 5', 1],
        ['something failed os error 5', 1],
        ['something failed (os error 50)', null],
        ['os error 5a', null],
        ['os error 5_', null],
        ['os error 130', null],
        ['os error 32.', 2],
        ['operation timed out after permission denied', 0],
        ['no space left on device, checksum wrong', 3],
        ['sha-256 mismatch', null],
        ['', null],
      );
      const got = await page.evaluate((raws) => raws.map((raw) => plainError(raw)), cases.map((c) => c[0]));
      cases.forEach(([raw, row], i) => {
        const want = row === null ? `<p>${escText(raw)}</p>` : plainMarkup(row, raw);
        assert.equal(got[i], want, raw);
      });
      assert.equal(await page.evaluate(() => plainError(null)), '<p></p>');
    });
  });

  test('esc and showNotice: reply text never becomes markup; one message box', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      assert.deepEqual(await page.evaluate(() => [esc(`a&b<c>"d"'e'`), esc(null), esc(undefined), esc(5)]),
        ['a&amp;b&lt;c&gt;&quot;d&quot;&#39;e&#39;', '', '', '5']);

      await page.evaluate(() => showNotice('error', plainError('<b>bold</b> <img src=x> (os error 13)')));
      const shown = await page.evaluate(() => {
        const box = document.getElementById('notice');
        return { cls: box.className, role: box.getAttribute('role'), bolds: box.querySelectorAll('b').length,
          imgs: box.querySelectorAll('img').length, text: box.querySelector('p.small').textContent,
          close: box.firstElementChild.outerHTML };
      });
      assert.deepEqual(shown, { cls: 'notice error', role: 'alert', bolds: 1, imgs: 0,
        text: '<b>bold</b> <img src=x> (os error 13)',
        close: '<button type="button" class="close" aria-label="Close this message">x</button>' });

      await page.evaluate(() => showNotice('ok', '<p id="second">two</p>'));
      assert.deepEqual(await page.evaluate(() => {
        const box = document.getElementById('notice');
        return [box.className, box.getAttribute('role'), box.querySelectorAll('p').length, box.textContent];
      }), ['notice ok', 'status', 1, 'xtwo']);
      await page.click('#notice .close');
      assert.equal(await page.isVisible('#notice'), false);
      assert.equal(await page.evaluate(() => document.getElementById('notice').className), 'notice ok hidden');
      assert.deepEqual(page.errors, []);
    });
  });

  test('openUrl opens https only, footer links open the help and support pages', async () => {
    await withPage({ replies: fx.replies(), openUrlError: 'no browser <found>' }, async (page) => {
      await page.click('#help');
      await page.click('#support');
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'openUrl'),
        [{ url: `https://${SITE}/help/` }, { url: `https://${SITE}/#support` }]);
      // A failed open shows the raw text, escaped and not reworded.
      assert.equal(await page.evaluate(() => document.querySelector('#notice p').outerHTML),
        '<p>no browser &lt;found&gt;</p>');
      assert.equal(page.url(), `${fileEnv.env.server.origin}/index.html`);

      for (const address of ['javascript:alert(1)', 'file:///etc/passwd', 'http://example.com/', 'HTTPS://x.y/']) {
        await page.evaluate((a) => openUrl(a), address);
        assert.equal(await page.evaluate(() => document.querySelector('#notice p').textContent),
          `Only https addresses are opened. This address was not: ${address}`);
      }
      await page.evaluate(() => { hideNotice(); openUrl(''); });
      await h.settle(page);
      assert.equal((await h.callsOf(page, 'openUrl')).length, 2);
      assert.equal(await page.isVisible('#notice'), false);
    });
  });
});

describe('start sequence', () => {
  test('game_info, then load_catalog, then bug_status, then the update check and crash offer together', async () => {
    const replies = fx.replies({
      game_info: { pending: true }, load_catalog: { pending: true }, bug_status: { pending: true },
      app_update_check: { pending: true },
    });
    await withPage({ replies, waitFor: 'game_info' }, async (page) => {
      await h.settle(page);
      assert.deepEqual(await h.commands(page), ['game_info']);
      await page.evaluate((v) => window.__km.settle('game_info', { value: v }), fx.gameInfo());
      await h.waitFor(page, () => window.__km.commands().includes('load_catalog'));
      await h.settle(page);
      assert.deepEqual(await h.commands(page), ['game_info', 'load_catalog']);
      await page.evaluate((v) => window.__km.settle('load_catalog', { value: v }), fx.catalog());
      await h.waitFor(page, () => window.__km.commands().includes('bug_status'));
      await h.settle(page);
      assert.deepEqual(await h.commands(page), ['game_info', 'load_catalog', 'update_alerts', 'bug_status']);
      await page.evaluate(() => window.__km.settle('bug_status', { error: 'bug_status is not available in this build' }));
      await h.waitFor(page, () => window.__km.commands().includes('report_targets'));
      // report_targets went out while app_update_check is still unanswered.
      assert.equal(await page.evaluate(() => window.__km.pendingCount('app_update_check')), 1);
      assert.deepEqual(await h.commands(page), ['game_info', 'load_catalog', 'update_alerts', 'bug_status',
        'app_update_check', 'report_targets']);
      assert.deepEqual(await h.callsOf(page, 'onFileDrop'), [{}]);
      assert.equal(await page.isVisible('#bugs'), false);
      assert.deepEqual(page.errors, []);
    });
  });

  test('a page loaded again after its web process ended says so in a line that messages leave alone', async () => {
    const restarted = 'The page stopped unexpectedly (its web process ended) and was loaded again.';
    const line = () => {
      const el = document.getElementById('page-restarted');
      return [el.className, el.getAttribute('role'), el.textContent, el.previousElementSibling.tagName];
    };
    for (const [query, want] of [
      ['', ['page-restarted small hidden', 'status', '', 'HEADER']],
      ['?restarted', ['page-restarted small', 'status', restarted, 'HEADER']],
      ['?restarted=1', ['page-restarted small hidden', 'status', '', 'HEADER']],
    ]) {
      await withPage({ replies: fx.replies(), query }, async (page) => {
        assert.deepEqual(await page.evaluate(line), want, query);
        await page.evaluate(() => showError('could not write (os error 28)'));
        await page.click('#notice .close');
        assert.deepEqual(await page.evaluate(line), want, `${query}, after a message`);
        assert.deepEqual(page.errors, []);
      });
    }
  });

  test('a rejected game_info stops the start and shows nothing', async () => {
    await withPage({ replies: fx.replies({ game_info: { error: 'game_info failed' } }), waitFor: 'game_info' },
      async (page) => {
        await h.settle(page);
        await page.clock.runFor(10000);
        await h.settle(page);
        assert.deepEqual(await h.commands(page), ['game_info']);
        assert.deepEqual(await page.evaluate(() => [
          document.getElementById('mods').textContent.trim(), document.getElementById('game').innerHTML,
          document.getElementById('beta').innerHTML, document.getElementById('notice').className,
          document.getElementById('app-state').textContent,
        ]), ['Loading the catalog...', '', '', 'notice hidden', 'Checking for updates...']);
        assert.deepEqual(page.errors, []);
      });
  });
});

describe('keyboard and clicks', () => {
  test('Escape closes an open menu first, then hides the message box; a click outside closes menus', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      await page.evaluate(() => showNotice('info', '<p>hello</p>'));
      await page.click('details.more > summary');
      assert.equal(await page.evaluate(() => document.querySelector('details.more').open), true);
      await page.keyboard.press('Escape');
      assert.deepEqual(await page.evaluate(() => [document.querySelector('details.more').open,
        document.activeElement === document.querySelector('details.more > summary')]), [false, true]);
      assert.equal(await page.isVisible('#notice'), true);
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#notice'), false);

      await page.click('details.more > summary');
      await page.click('details.more .menu', { position: { x: 2, y: 2 } });
      assert.equal(await page.evaluate(() => document.querySelector('details.more').open), true);
      await page.click('h1');
      assert.equal(await page.evaluate(() => document.querySelector('details.more').open), false);
    });
  });
});

describe('timers and window events', () => {
  const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
  const count = async (page, name) => (await h.commands(page)).filter((n) => n === name).length;

  test('focus rechecks the catalog quietly only after 5 minutes, and not while busy or a menu is open', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      await page.clock.runFor(4 * MINUTE);
      await focus(page);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 1);
      assert.equal(await count(page, 'bug_status'), 2, 'the bug status is asked on every focus');
      assert.equal(await count(page, 'app_update_check'), 1);

      await page.clock.runFor(2 * MINUTE);
      await page.evaluate(() => { pageState.busy = true; });
      await focus(page);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 1);
      assert.equal(await count(page, 'app_update_check'), 2, 'the app check does not wait for busy');

      await page.evaluate(() => { pageState.busy = false; document.querySelector('details.more').open = true; });
      await focus(page);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 1);

      await page.evaluate(() => { document.querySelector('details.more').open = false; });
      await page.evaluate(() => { document.querySelector('article.mod').drawnBefore = true; });
      await focus(page);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 2);
      // Quiet: the same answer leaves the drawn card in place.
      assert.equal(await page.evaluate(() => document.querySelector('article.mod').drawnBefore), true);
    });
  });

  test('every 30 minutes: a quiet recheck unless busy or a menu is open, and always the app check', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      await page.clock.runFor(30 * MINUTE - 1);
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 1);
      await page.clock.runFor(1);
      await h.settle(page);
      assert.deepEqual([await count(page, 'load_catalog'), await count(page, 'app_update_check')], [2, 2]);

      await page.evaluate(() => { pageState.busy = true; });
      await page.clock.runFor(30 * MINUTE);
      await h.settle(page);
      assert.deepEqual([await count(page, 'load_catalog'), await count(page, 'app_update_check')], [2, 3]);

      await page.evaluate(() => { pageState.busy = false; document.querySelector('details.more').open = true; });
      await page.clock.runFor(30 * MINUTE);
      await h.settle(page);
      assert.deepEqual([await count(page, 'load_catalog'), await count(page, 'app_update_check')], [2, 4]);
    });
  });

  test('the 5 second companion poll runs only while the page is visible and no action is busy', async () => {
    const mods = [fx.row({ has_companion: true }), fx.row({ id: 'other', has_companion: false })];
    await withPage({ replies: fx.replies({ load_catalog: { value: fx.catalog(mods) } }) }, async (page) => {
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'companion_status'), [{ id: 'quorral' }]);
      await page.clock.runFor(5000);
      await h.settle(page);
      assert.equal((await h.callsOf(page, 'companion_status')).length, 2);

      await page.evaluate(() => { pageState.busy = true; });
      await page.clock.runFor(5000);
      await page.evaluate(() => {
        pageState.busy = false;
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      });
      await page.clock.runFor(5000);
      await h.settle(page);
      assert.equal((await h.callsOf(page, 'companion_status')).length, 2);

      await page.evaluate(() => { delete document.visibilityState; });
      await page.clock.runFor(5000);
      await h.settle(page);
      assert.deepEqual(await h.callsOf(page, 'companion_status'), [{ id: 'quorral' }, { id: 'quorral' }, { id: 'quorral' }]);
    });
  });

  test('the network coming back loads the catalog at once', async () => {
    await withPage({ replies: fx.replies() }, async (page) => {
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await h.settle(page);
      assert.equal(await count(page, 'load_catalog'), 2);
    });
  });
});

describe('document and styles', () => {
  test('regions, texts and the content security policy', async () => {
    const html = fs.readFileSync(path.join(h.ROOT, 'ui', 'index.html'), 'utf8');
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
    assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)/i);
    assert.doesNotMatch(html, /\sstyle\s*=/i);

    await withPage({ replies: fx.replies({ game_info: { pending: true } }), waitFor: 'game_info' }, async (page) => {
      const doc = await page.evaluate(() => {
        const pick = (sel) => { const el = document.querySelector(sel); return el && [el.className, el.textContent.trim()]; };
        const attrs = (id, names) => names.map((n) => document.getElementById(id).getAttribute(n));
        return {
          lang: document.documentElement.lang, title: document.title,
          csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
          viewport: document.querySelector('meta[name="viewport"]').content,
          lastBody: document.body.lastElementChild.outerHTML,
          skip: [pick('.skip-link'), document.querySelector('.skip-link').getAttribute('href')],
          logoAlt: document.querySelector('header.top img').getAttribute('alt'),
          heading: pick('header.top h1'), tagline: pick('.tagline'),
          appUpdate: pick('#app-update'), refresh: [pick('#refresh'), document.getElementById('refresh').title],
          sections: ['game', 'beta', 'bugs', 'notice'].map((id) => attrs(id, ['class', 'aria-label', 'role', 'aria-live'])),
          mods: [attrs('mods', ['class', 'tabindex', 'aria-label']), pick('#mods > p')],
          footer: ['version', 'channel', 'app-state'].map((id) => pick('#' + id)),
          note: pick('.bar-note'), links: document.querySelector('.bar-links').textContent,
          linkTitles: ['help', 'report-app', 'support'].map((id) => document.getElementById(id).title),
        };
      });
      assert.deepEqual(doc, {
        lang: 'en', title: "Kelvor's Mods",
        csp: "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; base-uri 'none'; form-action 'none'; object-src 'none'",
        viewport: 'width=device-width, initial-scale=1',
        lastBody: '<script type="module" src="app.js"></script>',
        skip: [['skip-link', 'Skip to mods'], '#mods'],
        logoAlt: '',
        heading: ['', "Kelvor's Mods"],
        tagline: ['tagline', 'Vanilla-style addons, built fresh for Forever. Free for life.'],
        appUpdate: ['hidden', ''], refresh: [['ghost', 'Refresh'], 'Check for new versions now'],
        sections: [['game-bar', 'Game folder', null, null], ['beta-bar', 'Settings', null, null],
          ['bugs hidden', 'Bug reports', null, null], ['notice hidden', null, 'status', 'polite']],
        mods: [['mods', '-1', 'Mods'], ['muted', 'Loading the catalog...']],
        footer: [['', "Kelvor's Mods"], ['', ''], ['muted', 'Checking for updates...']],
        note: ['bar-note muted', 'Not affiliated with Blizzard Entertainment.'],
        links: "Help · Report a problem · Support Kelvor's Mods",
        linkTitles: ['Questions, install help and how to report a bug', 'Send a bug report about the app or a mod',
          'Optional tips for the maker. Every mod stays free.'],
      });

      // The policy holds: injected inline script and handler attributes never run. Both have had their
      // turn once the image's load event reaches a listener added after the handler attribute, and the
      // policy has reported refusing each of them.
      await page.evaluate(() => {
        const seen = { image: null, refused: [] };
        window.__policy = seen;
        document.addEventListener('securitypolicyviolation', (e) => seen.refused.push(e.effectiveDirective));
        const s = document.createElement('script');
        s.textContent = 'window.__inline = 1';
        document.body.appendChild(s);
        document.getElementById('game').innerHTML = '<img src="logo.png" onload="window.__handler = 1">';
        const img = document.querySelector('#game img');
        img.addEventListener('load', () => { seen.image = 'load'; });
        img.addEventListener('error', () => { seen.image = 'error'; });
      });
      await h.waitFor(page, () => window.__policy.image !== null && window.__policy.refused.length >= 2, undefined, 60000);
      assert.deepEqual(await page.evaluate(() => ({ image: window.__policy.image, refused: window.__policy.refused.sort() })),
        { image: 'load', refused: ['script-src-attr', 'script-src-elem'] });
      assert.deepEqual(await page.evaluate(() => [window.__inline, window.__handler]), [undefined, undefined]);
    });
  });

  test('the logo is a 128 x 128 RGBA PNG drawn at 52 x 52', async () => {
    const png = fs.readFileSync(path.join(h.ROOT, 'ui', 'logo.png'));
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
    assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25], png[28]], [128, 128, 8, 6, 0]);
    await withPage({ replies: fx.replies() }, async (page) => {
      assert.deepEqual(await page.evaluate(() => {
        const img = document.querySelector('header.top img');
        const box = img.getBoundingClientRect();
        return [box.width, box.height, img.naturalWidth, getComputedStyle(img).borderRadius];
      }), [52, 52, 128, '12px']);
    });
  });

  test('light and dark palettes follow the system without a reload', async () => {
    const colours = (page) => page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const button = getComputedStyle(document.getElementById('refresh'));
      return [body.backgroundColor, body.color, getComputedStyle(document.querySelector('.bar')).backgroundColor,
        button.borderColor, getComputedStyle(document.documentElement).colorScheme];
    });
    await withPage({ replies: fx.replies(), colorScheme: 'light' }, async (page) => {
      await page.evaluate(() => { window.__sameDocument = true; });
      assert.deepEqual(await colours(page),
        ['rgb(245, 236, 219)', 'rgb(46, 33, 23)', 'rgb(255, 250, 240)', 'rgb(220, 200, 164)', 'light']);
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.deepEqual(await colours(page),
        ['rgb(29, 21, 16)', 'rgb(241, 228, 204)', 'rgb(42, 31, 23)', 'rgb(74, 55, 38)', 'dark']);
      assert.equal(await page.evaluate(() => window.__sameDocument), true);
    });
  });

  test('text on gold buttons and on the Installed badge keeps 4.5:1 in both palettes', async () => {
    const ratio = ([a, b]) => {
      const lum = (rgb) => {
        const [r, g, bl] = rgb.match(/\d+/g).map(Number).map((c) => {
          const s = c / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      };
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    for (const scheme of ['dark', 'light']) {
      await withPage({ replies: fx.replies({ load_catalog: { value: fx.catalog([fx.row({ installed_version: null })]) } }),
        colorScheme: scheme }, async (page) => {
        await page.evaluate(() => showNotice('info', '<span class="pill badge-installed">Installed</span>'));
        const pairs = await page.evaluate(() => [document.querySelector('article.mod button.primary'),
          document.querySelector('#notice .badge-installed')].map((el) => {
          const s = getComputedStyle(el);
          return [s.color, s.backgroundColor];
        }));
        for (const pair of pairs) assert.ok(ratio(pair) >= 4.5, `${scheme} ${pair} ${ratio(pair)}`);
      });
    }
  });

  test('narrow windows: footer note, card columns; Report a problem stays', async () => {
    const layout = (page) => page.evaluate(() => {
      const card = document.querySelector('article.mod');
      const body = card.querySelector('.body').getBoundingClientRect();
      const actions = card.querySelector('.actions').getBoundingClientRect();
      const visible = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
      return {
        note: visible('.bar-note'), report: visible('#report-app'),
        columns: getComputedStyle(card).gridTemplateColumns.split(' ').length,
        icon: card.querySelector('.icon').getBoundingClientRect().width,
        actionsBelow: actions.top >= body.bottom,
      };
    });
    await withPage({ replies: fx.replies() }, async (page) => {
      assert.deepEqual(await layout(page), { note: true, report: true, columns: 3, icon: 64, actionsBelow: false });
      await page.setViewportSize({ width: 700, height: 720 });
      assert.deepEqual(await layout(page), { note: false, report: true, columns: 2, icon: 48, actionsBelow: true });
      await page.setViewportSize({ width: 600, height: 720 });
      assert.deepEqual(await layout(page), { note: false, report: true, columns: 2, icon: 48, actionsBelow: true });
      assert.equal(await page.evaluate(() => document.querySelector('.bar-links').innerText),
        "Help · Report a problem · Support Kelvor's Mods");
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.bar-links')).fontSize), '11px');
    });
  });

  test('highlight pulses four times, and never with reduced motion; hidden wins over notice', async () => {
    const update = fx.row({ installed_version: '1.1.0', update_available: true });
    const replies = fx.replies({ load_catalog: { value: fx.catalog([update]) } });
    const pulse = (page) => page.evaluate(() => {
      const button = document.querySelector('button.highlight');
      return button.getAnimations().map((a) => [a.animationName, a.effect.getComputedTiming().iterations,
        a.effect.getComputedTiming().duration]);
    });
    await withPage({ replies }, async (page) => {
      assert.deepEqual(await pulse(page), [['pulse', 4, 1800]]);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('notice')).display), 'none');
    });
    await withPage({ replies, reducedMotion: 'reduce' }, async (page) => {
      assert.deepEqual(await pulse(page), []);
    });
  });

  test('screenshots at 980 x 720 in both palettes', async () => {
    const mods = [
      fx.row({ installed_version: '1.1.0', update_available: true, has_companion: false, backup_version: '1.0.0',
        latest: fx.latest('1.2.0', { release_json: 'https://kelvorsmods.com/r/quorral.json' }) }),
      fx.row({ id: 'guide', name: "Kelvor's Guide", description: 'Step-by-step levelling guide.', installed_version: null,
        channel: 'beta', latest: fx.latest('2.0.0-rc.1'), homepage: 'https://kelvorsmods.com/guide/' }),
      fx.row({ id: 'bags', name: 'Bag Sorter', description: 'Sorts your bags.', latest: null, installed_version: null,
        latest_error: 'Only a beta build is out so far. Turn on Beta to get it.' }),
    ];
    const soon = { icon: null, title: 'Kelvor\'s Atlas', tag: 'Coming soon', text: 'Maps for every zone.', url: null };
    const replies = fx.replies({ load_catalog: { value: fx.catalog(mods, { coming_soon: soon, skipped: ['broken: bad id'] }) } });
    const background = { dark: 'rgb(29, 21, 16)', light: 'rgb(245, 236, 219)' };
    for (const scheme of ['dark', 'light']) {
      await withPage({ replies: JSON.parse(JSON.stringify(replies)), colorScheme: scheme }, async (page) => {
        await page.evaluate(() => showNotice('ok', '<p class="done-line"><b>Kelvor\'s Quorral updated to 1.2.0. Type /reload in game.</b></p>'));
        // What the picture is of: the three cards and the coming-soon one, the notice, the palette.
        assert.deepEqual(await page.evaluate(() => ({
          cards: Array.from(document.querySelectorAll('article.mod h2'), (h2) => h2.textContent),
          soon: document.querySelector('.coming-soon .cs-title').textContent,
          notice: [getComputedStyle(document.getElementById('notice')).display !== 'none',
            document.querySelector('#notice .done-line').textContent],
          background: getComputedStyle(document.body).backgroundColor,
        })), {
          cards: ["Kelvor's Quorral", "Kelvor's Guide", 'Bag Sorter'], soon: "Kelvor's Atlas",
          notice: [true, "Kelvor's Quorral updated to 1.2.0. Type /reload in game."], background: background[scheme],
        });
        const shot = await page.screenshot({ path: h.outputPath(`page-${scheme}.png`) });
        assert.deepEqual([shot.subarray(0, 8).toString('hex'), shot.readUInt32BE(16), shot.readUInt32BE(20)],
          ['89504e470d0a1a0a', 980, 720]);
        assert.deepEqual(fs.readFileSync(h.outputPath(`page-${scheme}.png`)), shot);
      });
    }
  });
});

describe('modules', () => {
  // In an import cycle one module's body runs before the other's bindings are set, so which one works at the
  // start depends on which was loaded first. The graph read must reach every module from app.js, which is
  // what the page loads; one it did not reach would mean the imports were misread.
  test('no module imports, through any chain, a module that imports it', () => {
    const uiDir = path.join(h.ROOT, 'ui');
    const names = h.PAGE_FILES.filter((name) => name.endsWith('.js'));
    const importsOf = new Map(names.map((name) => {
      const text = fs.readFileSync(path.join(uiDir, name), 'utf8');
      const statements = text.matchAll(/^(?:import|export)\s[^;]*?\bfrom\s*['"]([^'"]+)['"]|^import\s*['"]([^'"]+)['"]/gm);
      return [name, Array.from(statements, (m) => path.posix.normalize(m[1] || m[2]))];
    }));

    const cycles = [];
    const finished = new Set();
    const visit = (name, trail) => {
      if (trail.includes(name)) {
        cycles.push([...trail.slice(trail.indexOf(name)), name].join(' -> '));
        return;
      }
      if (finished.has(name)) return;
      (importsOf.get(name) || []).forEach((next) => visit(next, [...trail, name]));
      finished.add(name);
    };
    visit('app.js', []);
    assert.deepEqual(cycles, []);
    assert.deepEqual([...finished].sort(), names);
  });
});
