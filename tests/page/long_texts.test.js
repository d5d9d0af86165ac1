// Long words from the catalog and the release notes: at every window size each text stays inside its
// column, running text wraps, one-line controls cut what does not fit, and the page never scrolls
// sideways.
'use strict';

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

const fileEnv = h.useFileEnv();
const { withPage } = fileEnv;

// One word of 400 characters of the widest letter; no fixture text holds ten of it in a row.
const LONG = 'W'.repeat(400);
const MARKER = 'W'.repeat(10);
const WIDTHS = [720, 980, 1400];

const catalogOf = (row, extra = {}) => ({ load_catalog: { value: fx.catalog([row], extra) } });
const updateRow = (overrides = {}) => fx.row({ installed_version: '1.1.0', update_available: true,
  latest: fx.latest('1.2.0', { release_json: 'https://kelvorsmods.com/r/quorral.json' }), ...overrides });
const history = (entry) => ({ whats_new: { value: [{ version: '1.2.0', date: '2025-03-01', new: ['Maps'], improved: [],
  fixed: [], ...entry }] } });
const installed = (outcome, extra = {}) => ({ install_mod: { value: { outcome: { old_version: null, new_version: '1.2.0',
  restart_needed: false, ...outcome }, note: null, changelog: null, ...extra } } });
const notInstalled = fx.row({ installed_version: null, installed_channel: null });

// [text field, the replies that carry the long word in it, whether the install button is pressed,
//  where the word shows: the element holding it and how it fits ("wraps" or "cut")].
const CASES = [
  ['mod name', catalogOf(fx.row({ name: LONG })), false, [['h2', 'wraps']]],
  ['description', catalogOf(fx.row({ description: LONG })), false, [['p.desc', 'wraps']]],
  ['release error', catalogOf(fx.row({ latest: null, latest_error: LONG })), false, [['p.small.muted', 'wraps']]],
  ['latest version, not installed', catalogOf(fx.row({ installed_version: null, latest: fx.latest(LONG) })), false,
    [['span.pill.ok', 'wraps'], ['summary', 'wraps']]],
  ['latest version, update offered', catalogOf(fx.row({ installed_version: '1.1.0', update_available: true,
    latest: fx.latest(LONG) })), false, [['p.small.update-note', 'wraps'], ['summary', 'wraps'],
    ['button.primary.highlight', 'cut']]],
  ['latest version, switch to stable', catalogOf(fx.row({ installed_version: '1.3.0-beta.1', installed_channel: 'beta',
    installed_newer: true, latest: fx.latest(LONG) })), false,
  [['p.small.muted', 'wraps'], ['summary', 'wraps'], ['button.primary.ghost', 'cut']]],
  ['latest version, newer build with Beta on', catalogOf(fx.row({ installed_version: '1.3.0-beta.1',
    installed_channel: 'beta', installed_newer: true, beta_on: true, latest: fx.latest(LONG) })), false,
  [['p.small.muted', 'wraps'], ['summary', 'wraps'], ['button', 'cut']]],
  ['release date', catalogOf(fx.row({ latest: fx.latest('1.2.0', { date: LONG }) })), false, [['summary', 'wraps']]],
  ['installed version', { ...catalogOf(updateRow({ installed_version: LONG })), ...history({}) }, false,
    [['span.pill.ok', 'wraps'], ['summary', 'wraps']]],
  ['backup version, in the menu', catalogOf(fx.row({ backup_version: LONG })), false, [['button', 'cut']]],
  ['backup version, restore', catalogOf(fx.row({ installed_version: null, latest: null, backup_is_uninstall: true,
    backup_version: LONG })), false, [['button.primary.ghost', 'cut']]],
  ['optional part', catalogOf(fx.row({ optional: [['KelvorRoutes', LONG, true, true]] })), false,
    [['span.opt-name', 'wraps']]],
  ['release notes paragraph', catalogOf(fx.row({ latest: fx.latest('1.2.0', { changelog: LONG }) })), false,
    [['p', 'wraps']]],
  ['release notes item', catalogOf(fx.row({ latest: fx.latest('1.2.0', { changelog: `New:\n- ${LONG}` }) })), false,
    [['li', 'wraps']]],
  ['release notes heading', catalogOf(fx.row({ latest: fx.latest('1.2.0', { changelog: `# ${LONG}` }) })), false,
    [['h3.note-head', 'wraps']]],
  ['release notes code', catalogOf(fx.row({ latest: fx.latest('1.2.0', { changelog: `Run \`${LONG}\`` }) })), false,
    [['code', 'wraps']]],
  ['release notes bold', catalogOf(fx.row({ latest: fx.latest('1.2.0', { changelog: `**${LONG}**` }) })), false,
    [['b', 'wraps']]],
  ['history version', { ...catalogOf(updateRow()), ...history({ version: LONG }) }, false, [['b', 'wraps']]],
  ['history date', { ...catalogOf(updateRow()), ...history({ date: LONG }) }, false, [['span.small.muted', 'wraps']]],
  ['history item', { ...catalogOf(updateRow()), ...history({ fixed: [LONG] }) }, false, [['li', 'wraps']]],
  ['coming-soon title', catalogOf(fx.row(), { coming_soon: { icon: null, title: LONG, tag: 'Soon', text: 'Maps.',
    url: null } }), false, [['span.cs-title', 'wraps']]],
  ['coming-soon tag', catalogOf(fx.row(), { coming_soon: { icon: null, title: 'Atlas', tag: LONG, text: 'Maps.',
    url: 'https://kelvorsmods.com/atlas/' } }), false, [['span.pill', 'wraps']]],
  ['coming-soon text', catalogOf(fx.row(), { coming_soon: { icon: null, title: 'Atlas', tag: 'Soon', text: LONG,
    url: null } }), false, [['div.small', 'wraps']]],
  ['skipped mod', catalogOf(fx.row(), { skipped: [`${LONG}: not a plain name`] }), false,
    [['p.small.muted.skipped', 'wraps']]],
  ['offline error', catalogOf(fx.row(), { offline: `https://kelvorsmods.com/${LONG}: dns error` }), false,
    [['span.small.muted', 'wraps']]],
  ['failed load', { load_catalog: { error: `https://kelvorsmods.com/${LONG}: dns error` } }, false, [['p', 'wraps']]],
  ['installed version in the done line', { ...catalogOf(notInstalled), ...installed({ new_version: LONG }) }, true,
    [['b', 'wraps']]],
  ['install note', { ...catalogOf(notInstalled), ...installed({}, { note: LONG }) }, true, [['p.small', 'wraps']]],
  ['install release notes', { ...catalogOf(notInstalled), ...installed({}, { changelog: `- ${LONG}` }) }, true,
    [['li', 'wraps']]],
];

// Where each text holding the marker shows, and what sticks out: a visible piece of the text, or of a box
// between it and its column, beyond the column (the card's body or actions column, the card itself for
// the more-actions menu, or the panel, card or message that holds the text), or the page wider than the
// window.
function measure(marker) {
  const root = document.documentElement;
  const name = (el) => el.tagName.toLowerCase() + Array.from(el.classList).map((c) => '.' + c).join('');
  // The horizontal part of the window that an element's ancestors let show.
  const clipAbove = (el) => {
    let left = 0;
    let right = root.clientWidth;
    for (let a = el.parentElement; a && a !== root; a = a.parentElement) {
      if (getComputedStyle(a).overflowX === 'visible') continue;
      const box = a.getBoundingClientRect();
      left = Math.max(left, box.left + a.clientLeft);
      right = Math.min(right, box.left + a.clientLeft + a.clientWidth);
    }
    return { left, right };
  };
  const shown = (rect, clip) => ({ left: Math.max(rect.left, clip.left), right: Math.min(rect.right, clip.right) });
  const places = [];
  const outside = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.data.includes(marker)) continue;
    const el = node.parentElement;
    const column = el.closest('.menu') ? el.closest('article.mod')
      : el.closest('.mod > .body, .mod > .actions, .coming-soon, .mods > .warn, .mods > .skipped, #notice');
    const bounds = column.getBoundingClientRect();
    const beyond = (piece) => piece.right > piece.left && (piece.left < bounds.left - 0.5 || piece.right > bounds.right + 0.5);

    const range = document.createRange();
    range.selectNodeContents(node);
    const lines = Array.from(range.getClientRects()).filter((r) => r.width > 0);
    const textClip = clipAbove(node);
    if (getComputedStyle(el).overflowX !== 'visible') {
      const box = el.getBoundingClientRect();
      textClip.left = Math.max(textClip.left, box.left + el.clientLeft);
      textClip.right = Math.min(textClip.right, box.left + el.clientLeft + el.clientWidth);
    }
    if (lines.some((r) => beyond(shown(r, textClip)))) outside.push('the text in ' + name(el));
    for (let a = el; a !== column; a = a.parentElement) {
      if (beyond(shown(a.getBoundingClientRect(), clipAbove(a)))) outside.push('the box ' + name(a));
    }
    const rows = new Set(lines.map((r) => Math.round(r.top))).size;
    const cut = el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis';
    places.push([name(el), rows > 1 ? 'wraps' : cut ? 'cut' : `one line of ${rows}`]);
  }
  return { places, outside, pageWider: root.scrollWidth - root.clientWidth };
}

describe('long words', () => {
  for (const width of WIDTHS) {
    test(`at ${width} px every catalog and release-notes text stays inside its column`, async () => {
      await withPage({ replies: fx.replies(), viewport: { width, height: 720 } }, async (page) => {
        // Every field is measured before the comparison, so one failure lists all the fields that fail.
        const seen = [];
        for (const [field, replies, install] of CASES) {
          await page.evaluate((r) => {
            Object.entries(r).forEach(([name, spec]) => window.__km.setReply(name, spec));
            const box = document.getElementById('notice');
            box.className = 'notice hidden';
            box.innerHTML = '';
          }, replies);
          await page.evaluate(() => renderMods(false));
          if (install) {
            await page.click('article.mod button.primary');
            await h.waitFor(page, () => document.querySelector('#notice .done-line') !== null
              && document.querySelector('article.mod button.primary:not(:disabled)') !== null);
          }
          await page.evaluate(() => document.querySelectorAll('#mods details, #notice details')
            .forEach((details) => { details.open = true; }));
          await h.waitFor(page, () => !document.querySelector('details.whats[data-lazy] .whats-body')
            || !document.querySelector('details.whats[data-lazy] .whats-body').textContent.includes('Loading...'));
          seen.push([field, await page.evaluate(measure, MARKER)]);
        }
        assert.deepEqual(seen, CASES.map(([field, , , where]) => [field, { places: where, outside: [], pageWider: 0 }]));
        assert.deepEqual(page.errors, []);
      });
    });
  }
});
