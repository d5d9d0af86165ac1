// Every window width at the normal text size and at 200 % text: the footer's links stay whole in the
// window, so "Report a problem" always opens the problem form; a found install's long path wraps inside
// its button; the page never scrolls sideways; and its end scrolls clear of the footer, however many
// lines the footer takes. The header keeps small, and the game bar's path is cut in its middle.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

const WIDTHS = [1400, 980, 860, 700, 640, 600, 480, 360];
const SCALES = [1, 2];
const WINE_PATH = '/home/player/.local/share/Steam/steamapps/compatdata/2275570/pfx/drive_c/Program Files (x86)'
  + '/World of Warcraft/_classic_beta_';
const firstStart = fx.gameInfo({ game_dir: null, addons_dir: null, found: false, current: null,
  candidates: [fx.candidate({ path: WINE_PATH })] });
// A long failure text in the footer's left group, which must give way to the links.
const replies = () => fx.replies({ game_info: { value: firstStart }, bug_status: { value: fx.bugQueue() },
  app_update_check: { error: 'https://kelvorsmods.com/app/latest.json: error sending request: connection refused' } });

// Where a control is, and whether it can be seen and clicked whole: inside the window and inside every
// ancestor that cuts what overflows it, and on top at its centre.
const reach = (page, selector) => page.evaluate((sel) => {
  const el = document.querySelector(sel);
  const box = el.getBoundingClientRect();
  let inside = box.width > 0 && box.left >= 0 && box.top >= 0 && box.right <= window.innerWidth
    && box.bottom <= window.innerHeight;
  for (let up = el.parentElement; up; up = up.parentElement) {
    if (getComputedStyle(up).overflow === 'visible') continue;
    const clip = up.getBoundingClientRect();
    if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5 || box.top < clip.top - 0.5
      || box.bottom > clip.bottom + 0.5) inside = false;
  }
  const onTop = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return { inside, onTop: onTop === el || el.contains(onTop) };
}, selector);

describe('window widths and text sizes', () => {
  for (const scale of SCALES) {
    test(`at ${scale * 100} % text, at every width: the footer links whole, the path wrapped, nothing sideways`,
      async () => {
        const seen = [];
        for (const width of WIDTHS) {
          await withPage({ replies: replies(), viewport: { width, height: 720 }, textScale: scale }, async (page) => {
            await h.settle(page);
            const where = `${width} px`;
            const links = {};
            for (const id of ['help', 'report-app', 'support']) links[id] = await reach(page, `#${id}`);
            const use = await page.evaluate(() => {
              const button = document.querySelector('.use-candidate');
              const panel = document.querySelector('#game .warn').getBoundingClientRect();
              const box = button.getBoundingClientRect();
              return { inPanel: box.left >= panel.left && box.right <= panel.right,
                lines: Math.round(box.height / parseFloat(getComputedStyle(button).lineHeight)) };
            });
            const sideways = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            // The page's last element, scrolled to the end, is above the footer.
            const end = await page.evaluate(() => {
              window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' });
              const last = document.querySelector('article.mod:last-of-type').getBoundingClientRect();
              return last.bottom <= document.querySelector('footer.bar').getBoundingClientRect().top;
            });
            seen.push([where, links, use.inPanel, sideways, end]);
            // The path wraps at these widths: it is far wider than the window.
            if (width <= 980) assert.ok(use.lines >= 2, `${where}: the Use button takes ${use.lines} line`);

            await page.click('#report-app');
            await h.waitFor(page, () => document.getElementById('rp-text') !== null);
            assert.equal(await page.evaluate(() => document.activeElement.id), 'rp-text', where);
            assert.deepEqual(page.errors, [], where);
          });
        }
        const whole = { inside: true, onTop: true };
        assert.deepEqual(seen, WIDTHS.map((width) => [`${width} px`,
          { help: whole, 'report-app': whole, support: whole }, true, 0, true]));
      });
  }

  // A game folder deep in a Wine prefix under the home folder: the bar shows it from "~", and what gives
  // way on a narrow line is its middle, which ends in "...", never its install and flavor folders. The
  // header above it keeps to its compact form where the window is narrow or the text large, so the
  // first screen shows the game bar and the mods, not the title.
  test('at every width and text size: a small header, and the game path from "~" cut in its middle', async () => {
    const dir = WINE_PATH;
    const info = fx.gameInfo({ game_dir: dir, addons_dir: dir + '/Interface/AddOns', candidates: [fx.candidate({ path: dir })],
      current: fx.candidate({ path: dir }) });
    const seen = [];
    const wanted = [];
    const whole = { inside: true, onTop: true };
    for (const scale of SCALES) {
      for (const width of WIDTHS) {
        await withPage({ replies: fx.replies({ game_info: { value: info } }), viewport: { width, height: 720 }, textScale: scale },
          async (page) => {
            await h.settle(page);
            const bar = await page.evaluate(() => {
              const code = document.querySelector('#game code');
              const head = code.querySelector('.path-head');
              const tail = code.querySelector('.path-tail');
              const box = code.getBoundingClientRect();
              const end = tail.getBoundingClientRect();
              return {
                text: code.textContent, title: code.title, tail: tail.textContent,
                cut: head.scrollWidth > head.clientWidth, ellipsis: getComputedStyle(head).textOverflow,
                tailWhole: end.left >= box.left - 0.5 && end.right <= box.right + 0.5 && end.right <= window.innerWidth,
                hidden: code.scrollWidth > code.clientWidth + 1,
                tailLines: Math.round(end.height / parseFloat(getComputedStyle(code).lineHeight)),
              };
            });
            const top = await page.evaluate(() => {
              const header = document.querySelector('header.top');
              const visible = (sel) => getComputedStyle(header.querySelector(sel)).display !== 'none';
              const height = Math.round(header.getBoundingClientRect().height);
              // A header over 150 px shows its height here.
              return { small: height <= 150 || height, logo: visible('.logo'), tagline: visible('.tagline') };
            });
            const where = `${width} px at ${scale * 100} %`;
            seen.push([where, bar, top, await reach(page, '#refresh'), await reach(page, 'header.top h1')]);
            // Only the widest window at the normal size has the whole path on its line; at 200 % text the
            // last two folders may take two lines, broken after their "/". The tagline goes first, then
            // the logo, at widths twice as large at 200 % text as at 100 %.
            wanted.push([where, { text: '~' + dir.slice('/home/player'.length), title: dir + '/Interface/AddOns',
              tail: 'World of Warcraft/_classic_beta_', cut: !(width === 1400 && scale === 1), ellipsis: 'ellipsis',
              tailWhole: true, hidden: false, tailLines: scale === 1 ? 1 : Math.min(bar.tailLines, 2) },
            { small: true, logo: width >= (scale === 1 ? 480 : 860), tagline: width >= (scale === 1 ? 700 : 1400) },
            whole, whole]);
            // The pictures of these facts: the header and the game bar, wide at the normal size and
            // narrow at 200 % text.
            if ((width === 980 && scale === 1) || (width === 360 && scale === 2)) {
              const bottom = await page.evaluate(() => Math.ceil(document.getElementById('game').getBoundingClientRect().bottom));
              await page.screenshot({ path: h.outputPath(`game-path-${width}-${scale * 100}.png`),
                clip: { x: 0, y: 0, width, height: bottom } });
            }
          });
      }
    }
    assert.deepEqual(seen, wanted);
  });

  test('the footer keeps one line at the normal text size down to 600 px, and the note only above 860 px', async () => {
    const lines = [];
    for (const width of [1400, 980, 861, 860, 640, 600]) {
      await withPage({ replies: replies(), viewport: { width, height: 720 } }, async (page) => {
        lines.push(await page.evaluate(() => {
          const bar = document.querySelector('footer.bar');
          return [bar.getBoundingClientRect().height, getComputedStyle(document.querySelector('.bar-note')).display,
            document.querySelector('.bar-links').innerText];
        }));
      });
    }
    const links = "Help · Report a problem · Support Kelvor's Mods";
    assert.deepEqual(lines, [[32, 'block', links], [32, 'block', links], [32, 'block', links], [32, 'none', links],
      [32, 'none', links], [32, 'none', links]]);
  });
});
