// Mod list: loading the catalog, the offline and failure panels, and the cards' list.

import { renderCompanion } from './companion.js';
import { CATALOG_RETRY, SITE, SLOW_CATALOG } from './constants.js';
import { $, call, errorText, esc, hideNotice, isWebLink, openUrl } from './helpers.js';
import { modCard, setListRedraw, wireCard } from './mod_cards.js';
import { pageState } from './state.js';

const NEEDS_GAME_FOLDER = 'Pick the game folder first';

setListRedraw(() => renderMods(false));

// The catalog answer drawn last (as JSON text with the game's state) and the timer of the next try.
let lastModsKey = '';
let retryTimer = null;

function cancelRetry() {
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
}

function scheduleRetry() {
  cancelRetry();
  retryTimer = setTimeout(() => {
    retryTimer = null;
    renderMods(false);
  }, CATALOG_RETRY);
}

// The host the catalog comes from, as the player knows it: the maker's site for its own hosts, else the
// host of the catalog address in force (a mirror, a local copy).
function catalogHost() {
  const address = pageState.info && pageState.info.catalog_url;
  let host;
  try {
    host = new URL(String(address)).host;
  } catch (error) {
    return SITE;
  }
  if (host === '' || host === SITE || host.endsWith('.' + SITE)) return SITE;
  return host;
}

function tryAgainButton() {
  return '<button type="button" id="retry-now" title="Check ' + esc(catalogHost()) + ' again now">Try again</button>';
}

function wireTryAgain(list) {
  const button = list.querySelector('#retry-now');
  if (button) button.addEventListener('click', () => renderMods(true));
}

function offlineBanner(reply) {
  const at = Number(reply.cached_at);
  const when = reply.cached_at && Number.isFinite(at) && at > 0 ? new Date(at * 1000).toLocaleString() : 'earlier';
  return '<div class="warn offline" role="status">'
    + '<p><b>Can\'t reach ' + esc(catalogHost()) + ' right now.</b></p>'
    + '<p>Showing the mod list from ' + esc(when) + '. Installing and updating wait for the connection; '
    + 'everything else works. Trying again every 30 seconds.</p>'
    + '<div class="row"><span class="small muted">' + esc(reply.offline) + '</span>' + tryAgainButton() + '</div>'
    + '</div>';
}

function catalogRows(reply) {
  return Array.isArray(reply.mods) ? reply.mods.filter((row) => row && typeof row === 'object') : [];
}

function sendUpdateAlerts(rows) {
  const pending = rows
    .filter((row) => row.update_available === true && row.latest && typeof row.latest === 'object')
    .map((row) => ({ id: String(row.id), name: String(row.name), version: String(row.latest.version) }));
  call('update_alerts', { pending: pending }).catch(() => {});
}

export async function renderMods(clearNotice, quiet) {
  const list = $('mods');
  let slowShown = false;
  const slowTimer = setTimeout(() => {
    if (list.querySelector('article.mod')) return;
    slowShown = true;
    list.innerHTML = '<p class="muted" role="status">Still loading the mod list... the connection is slow.</p>';
  }, SLOW_CATALOG);

  let reply;
  try {
    reply = await call('load_catalog');
    if (!reply || typeof reply !== 'object') throw new Error('The mod list answer was empty.');
  } catch (error) {
    clearTimeout(slowTimer);
    // The failure panel replaces the cards, so the next answer must be drawn even when it equals the last.
    lastModsKey = '';
    // One wording for every failure; the core's own text below it says what went wrong.
    list.innerHTML = '<div class="warn" role="alert"><p><b>Can\'t reach the mod list.</b></p>'
      + '<p>' + esc(errorText(error)) + '</p>'
      + '<p>Check your internet connection. Trying again every 30 seconds.</p>'
      + '<div class="row">' + tryAgainButton() + '</div></div>';
    wireTryAgain(list);
    scheduleRetry();
    return;
  }

  clearTimeout(slowTimer);
  if (reply.offline) scheduleRetry();
  else cancelRetry();
  if (clearNotice) hideNotice();
  pageState.lastCheck = Date.now();
  const rows = catalogRows(reply);
  sendUpdateAlerts(rows);

  const key = JSON.stringify(reply) + String(!!(pageState.info && pageState.info.found));
  // A slow-line that replaced an empty list must give way to the answer even when nothing changed.
  if (quiet && key === lastModsKey && !slowShown) return;
  lastModsKey = key;
  drawMods(list, reply, rows);
}

function comingSoonCard(soon) {
  const body = '<img class="icon small-icon" alt="">'
    + '<div class="cs-body"><span class="cs-title">' + esc(soon.title) + '</span>'
    + (soon.tag ? ' <span class="pill">' + esc(soon.tag) + '</span>' : '')
    + (soon.text ? '<div class="small">' + esc(soon.text) + '</div>' : '')
    + '</div>';
  return soon.url
    ? '<a class="coming-soon" id="coming-soon" href="#">' + body + '</a>'
    : '<div class="coming-soon" id="coming-soon">' + body + '</div>';
}

function drawMods(list, reply, rows) {
  const offline = !!reply.offline;
  const soon = reply.coming_soon && typeof reply.coming_soon === 'object' ? reply.coming_soon : null;
  const skipped = Array.isArray(reply.skipped) ? reply.skipped : [];
  let html = offline ? offlineBanner(reply) : '';
  html += rows.map(modCard).join('');
  if (!offline && rows.length === 0) html += '<p class="muted">No mods in the catalog yet.</p>';
  if (soon) html += comingSoonCard(soon);
  if (skipped.length) html += '<p class="small muted skipped">Skipped: ' + skipped.map(esc).join('; ') + '</p>';
  list.innerHTML = html;

  wireTryAgain(list);
  if (soon) wireComingSoon(list.querySelector('#coming-soon'), soon);
  const gameFound = !!(pageState.info && pageState.info.found);
  list.querySelectorAll('article.mod').forEach((card, i) => wireCard(card, rows[i]));

  if (offline) {
    const needs = 'Needs a connection to ' + catalogHost();
    list.querySelectorAll('button[data-act="install"]').forEach((button) => {
      button.disabled = true;
      button.title = needs;
    });
    list.querySelectorAll('input.opt-box').forEach((box) => {
      box.disabled = true;
      box.title = needs;
    });
  }
  // A disabled button says why in its tooltip, in place of the action it would have done.
  if (!gameFound) {
    list.querySelectorAll('button[data-act="install"], button[data-act="uninstall"], button[data-act="rollback"]')
      .forEach((button) => {
        button.disabled = true;
        button.title = NEEDS_GAME_FOLDER;
      });
  }
  rows.forEach((row) => {
    if (row.has_companion === true && row.installed_version != null) renderCompanion(String(row.id));
  });
}

function wireComingSoon(card, soon) {
  const img = card.querySelector('img');
  if (isWebLink(soon.icon)) {
    img.addEventListener('error', () => img.remove());
    img.src = soon.icon;
  } else {
    img.remove();
  }
  if (soon.url) {
    card.addEventListener('click', (event) => {
      event.preventDefault();
      openUrl(String(soon.url));
    });
  }
}
