// Kelvor's Mods window page. The page only asks and shows: every file, network and process action is a
// command of the application core, reached through the shell's frozen `kmShell` bridge.
//
// Every text that comes from a reply, a file name or the user reaches the markup only through `esc`, or is
// set as plain text. Addresses are opened, and images loaded, only when they are https addresses.
'use strict';

// ---------------------------------------------------------------------------------------------------
// Constants

const SITE = 'kelvorsmods.com';
const HELP_URL = 'https://' + SITE + '/help/';
const SUPPORT_URL = 'https://' + SITE + '/#support';
const BUG_PAGE_URL = 'https://' + SITE + '/bug';
const PYTHON_DOWNLOADS_URL = 'https://www.python.org/downloads/';
// The code-hosting site where the bug service files issues; its addresses are shown without this host.
const CODE_HOST = 'github.com';

const FOCUS_RECHECK = 300000;
const TIMED_RECHECK = 1800000;
const COMPANION_POLL = 5000;
const CATALOG_RETRY = 30000;
const SLOW_CATALOG = 6000;

// Frequent raw failures and the plain wording the user sees. Each phrase matches case-insensitively
// anywhere in the raw text; an "os error N" phrase only when no letter, digit or underscore follows N.
const PLAIN_ERRORS = [
  {
    any: ['error sending request', 'dns error', 'connection refused', 'timed out', 'network is unreachable',
      'failed to lookup', 'no route to host', 'connection reset'],
    text: "Can't reach " + SITE + '. Check your internet connection, then try again.',
  },
  {
    any: ['permission denied', 'access is denied', 'os error 5', 'os error 13', 'read-only file system'],
    text: "The app can't write to the game's AddOns folder. Close the game and try again. If it keeps happening, check that the folder isn't read-only.",
  },
  {
    any: ['being used by another process', 'os error 32', 'resource busy'],
    text: 'A file is in use, most likely by the game. Close VoD Ezuvove and try again.',
  },
  {
    any: ['no space left', 'os error 28', 'os error 112'],
    text: 'The disk is full. Free some space and try again.',
  },
  {
    any: ['sha256', 'checksum', 'hash mismatch'],
    text: "The download didn't match what " + SITE + " published, so it wasn't installed. Try again in a minute.",
  },
];

// The page's own failure texts (the core's texts arrive as they are).
const PAGE_TEXTS = {
  notWebLink: 'Only https addresses are opened. This address was not: ',
  unknownError: 'unknown error',
};

const GAME_NAMES = {
  forever: 'VoD Ezuvove',
  retail: 'Retail',
  classic_era: 'Classic Era',
  classic: 'Classic',
  unknown: 'not recognised',
};

// ---------------------------------------------------------------------------------------------------
// Page-wide state (lost when the window reloads)

let busy = false;
let lastCheck = 0;
let lastAppCheck = 0;
let info = null;
let lastModsKey = '';
let retryTimer = null;
let sendingBugs = false;

const shell = window.kmShell;

function $(id) {
  return document.getElementById(id);
}

function call(name, args) {
  return Promise.resolve().then(() => shell.call(name, args || {}));
}

function errorText(error) {
  if (error == null) return '';
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// ---------------------------------------------------------------------------------------------------
// Shared helpers

function esc(value) {
  return (value == null ? '' : String(value))
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function isWebLink(text) {
  return typeof text === 'string' && text.startsWith('https://');
}

function prefersReducedMotion() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function scrollBehavior() {
  return prefersReducedMotion() ? 'auto' : 'smooth';
}

function hideNotice() {
  $('notice').classList.add('hidden');
}

// Shows the one message box with new content; returns the box so callers can wire what they put in it.
function showNotice(kind, markup) {
  const box = $('notice');
  box.className = 'notice ' + kind;
  // An error interrupts what a screen reader is saying; other messages wait their turn.
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  box.setAttribute('aria-live', kind === 'error' ? 'assertive' : 'polite');
  box.innerHTML = '<button type="button" class="close" aria-label="Close this message">x</button>' + markup;
  box.querySelector('.close').addEventListener('click', hideNotice);
  box.scrollIntoView({ behavior: scrollBehavior(), block: 'nearest' });
  return box;
}

function phraseRegExp(phrase) {
  const quoted = phrase.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const tail = /^os error \d+$/.test(phrase) ? '(?![\\p{L}\\p{N}_])' : '';
  return new RegExp(quoted + tail, 'iu');
}

const PLAIN_ERROR_PATTERNS = PLAIN_ERRORS.map((row) => ({ text: row.text, patterns: row.any.map(phraseRegExp) }));

function plainErrorRow(raw) {
  return PLAIN_ERROR_PATTERNS.find((row) => row.patterns.some((re) => re.test(raw))) || null;
}

function plainError(error) {
  const raw = errorText(error);
  const row = plainErrorRow(raw);
  if (!row) return '<p>' + esc(raw) + '</p>';
  return '<p><b>' + esc(row.text) + '</b></p><p class="small muted">' + esc(raw) + '</p>';
}

function showError(error) {
  showNotice('error', plainError(error));
}

function openUrl(address) {
  if (!address) return;
  if (!isWebLink(address)) {
    showNotice('error', '<p>' + esc(PAGE_TEXTS.notWebLink + address) + '</p>');
    return;
  }
  Promise.resolve()
    .then(() => shell.openUrl(address))
    .catch((error) => showNotice('error', '<p>' + esc(errorText(error)) + '</p>'));
}

function anyMenuOpen() {
  return document.querySelector('details.more[open]') !== null;
}

// ---------------------------------------------------------------------------------------------------
// Start, refresh and window events

async function refresh() {
  await renderGame();
  await renderMods(false);
  await renderBugs(true, true);
}

function onRefreshButton() {
  renderMods(true)
    .then(() => renderBugs(true, true))
    .then(() => checkAppUpdate());
}

function onEscape(event) {
  if (event.key !== 'Escape') return;
  const open = Array.from(document.querySelectorAll('details.more[open]'));
  if (open.length) {
    open.forEach((menu) => { menu.open = false; });
    const summary = open[0].querySelector('summary');
    if (summary) summary.focus();
    return;
  }
  const box = $('notice');
  if (!box.classList.contains('hidden')) hideNotice();
}

function onAnyClick(event) {
  document.querySelectorAll('details.more[open]').forEach((menu) => {
    if (!menu.contains(event.target)) menu.open = false;
  });
}

// The focus handler's bug status: one request at a time. A focus while one is out marks that the
// status should be asked again; it is asked once when the answer is in, however many focus events
// came meanwhile (each answer can hold a whole game's saved files).
let focusBugsRunning = false;
let focusBugsAgain = false;

function renderBugsOnFocus() {
  if (focusBugsRunning) {
    focusBugsAgain = true;
    return;
  }
  focusBugsRunning = true;
  focusBugsAgain = false;
  renderBugs(true, false).finally(() => {
    focusBugsRunning = false;
    if (focusBugsAgain && !sendingBugs) renderBugsOnFocus();
  });
}

function onWindowFocus() {
  if (!sendingBugs) renderBugsOnFocus();
  const now = Date.now();
  if (!busy && now - lastCheck > FOCUS_RECHECK && !anyMenuOpen()) renderMods(false, true);
  if (now - lastAppCheck > FOCUS_RECHECK) checkAppUpdate();
}

function onTimedRecheck() {
  if (!busy && !anyMenuOpen()) renderMods(false, true);
  checkAppUpdate();
}

function onCompanionPoll() {
  if (document.visibilityState !== 'visible' || busy) return;
  document.querySelectorAll('.companion[id^="comp-"]').forEach((block) => {
    renderCompanion(block.id.slice('comp-'.length));
  });
}

function footerLink(id, action) {
  $(id).addEventListener('click', (event) => {
    event.preventDefault();
    action();
  });
}

function start() {
  $('refresh').addEventListener('click', onRefreshButton);
  document.addEventListener('keydown', onEscape);
  document.addEventListener('click', onAnyClick);
  footerLink('report-app', () => openProblemForm());
  footerLink('help', () => openUrl(HELP_URL));
  footerLink('support', () => openUrl(SUPPORT_URL));
  $('app-update').addEventListener('click', onAppUpdateButton);
  $('app-state').addEventListener('click', onAppStateClick);
  window.addEventListener('focus', onWindowFocus);
  window.addEventListener('online', () => renderMods(false));
  setInterval(onTimedRecheck, TIMED_RECHECK);
  setInterval(onCompanionPoll, COMPANION_POLL);
  try {
    shell.onFileDrop(onFilesDropped);
  } catch (error) {
    // Without the drop event the screenshots can still be picked with the file picker.
  }

  // A failed game_info ends the start here: nothing after it is drawn or asked.
  refresh().then(() => {
    checkAppUpdate();
    offerCrashReport();
  }, () => {});
}

// ---------------------------------------------------------------------------------------------------
// Game folder and settings bars

function gameName(game) {
  return Object.prototype.hasOwnProperty.call(GAME_NAMES, game) ? GAME_NAMES[game] : String(game);
}

function gameLabel(candidate) {
  if (!candidate) return '';
  const game = candidate.game;
  let label = gameName(game);
  if (candidate.version) label += ' ' + String(candidate.version).split('.').slice(0, 3).join('.');
  if (game === 'forever' && !candidate.confirmed) label += ' (by folder name)';
  return label;
}

async function renderGame() {
  info = await call('game_info');
  renderBeta();
  $('version').textContent = "Kelvor's Mods " + (info.app_version == null ? '' : info.app_version);
  $('channel').textContent = info.beta ? 'Beta' : 'Stable';
  drawGameBar();
}

function drawGameBar() {
  const bar = $('game');
  if (info.found) {
    const current = info.current;
    const badge = current && current.game === 'forever'
      ? '<span class="pill ok" title="' + esc(gameLabel(current)) + '">VoD Ezuvove</span>'
      : '<span class="pill bad" title="' + esc(gameLabel(current)) + '">'
        + esc(current ? gameName(current.game) : '?') + '</span>';
    bar.innerHTML = '<span id="game-label">Game folder</span>' + badge
      + '<code title="' + esc(info.addons_dir) + '">' + esc(info.game_dir) + '</code>'
      + '<button type="button" class="ghost" id="change-folder" aria-label="Change the game folder">Change</button>';
    $('change-folder').addEventListener('click', pickFolder);
    return;
  }

  const candidates = Array.isArray(info.candidates) ? info.candidates.filter((c) => c && typeof c === 'object') : [];
  const forever = candidates.filter((c) => c.game === 'forever');
  const others = candidates.filter((c) => c.game !== 'forever');
  let paragraph;
  if (info.game_dir) paragraph = esc(info.game_dir) + ' is not there any more.';
  else if (forever.length >= 2) paragraph = 'More than one VoD Ezuvove install is on this computer. Which one do you play?';
  else if (forever.length === 1) paragraph = '';
  else paragraph = 'No VoD Ezuvove install was found in the usual places.';

  const useButtons = forever.map((c, i) => '<button type="button" class="use-candidate" data-index="' + i
    + '" title="Use this VoD Ezuvove install">Use ' + esc(c.path)
    + ' <small>(' + esc(gameLabel(c)) + ')</small></button>').join('');
  const locate = '<button type="button" id="locate-game"' + (forever.length ? ' class="ghost"' : '')
    + ' title="Choose the World of Warcraft folder (or its _classic_beta_ folder)">Locate game...</button>';
  const also = others.length
    ? '<p class="small muted">Also found, but not VoD Ezuvove: '
      + others.map((c) => esc(c.path) + ' (' + esc(gameLabel(c)) + ')').join('; ') + '.</p>'
    : '';
  bar.innerHTML = '<div class="warn" role="region" aria-labelledby="game-heading">'
    + '<h2 id="game-heading">' + (info.game_dir ? 'The game folder has moved' : "Let's find VoD Ezuvove") + '</h2>'
    + '<p>' + paragraph + '</p>'
    + '<div class="row">' + useButtons + locate + '</div>'
    + also
    + '<p class="small muted">Pick the World of Warcraft folder or the _classic_beta_ folder inside it. '
    + 'The app checks that it is VoD Ezuvove, not Retail or Classic Era.</p>'
    + '</div>';
  bar.querySelectorAll('.use-candidate').forEach((button) => {
    const candidate = forever[Number(button.dataset.index)];
    button.addEventListener('click', () => setFolder(candidate.path, false));
  });
  $('locate-game').addEventListener('click', pickFolder);
}

async function pickFolder() {
  let picked;
  try {
    picked = await shell.pickFolder({
      title: 'Locate VoD Ezuvove',
      defaultPath: (info && info.game_dir) || '/Applications',
    });
  } catch (error) {
    showError(error);
    return;
  }
  if (Array.isArray(picked)) picked = picked[0];
  if (typeof picked === 'string' && picked !== '') await setFolder(picked, false);
}

async function setFolder(path, forced) {
  try {
    const chosen = await call('set_game_dir', { path: path, force: forced === true });
    showNotice('ok', '<p>Using <code>' + esc(chosen && chosen.path) + '</code> (' + esc(gameLabel(chosen)) + ').</p>'
      + '<p><b>What next:</b> install a mod below (Kelvor\'s Quorral is the place to start), then start VoD Ezuvove. '
      + 'The first time, restart the game so it sees the new addon; after that, <code>/reload</code> is enough. '
      + 'In game, type <code>/kelvor</code>.</p>');
  } catch (error) {
    const text = errorText(error);
    const refused = text.includes('not VoD Ezuvove');
    const box = showNotice('error', plainError(text) + (refused
      ? '<div class="row"><button type="button" class="ghost" id="force-folder">Use this folder anyway</button></div>'
      : ''));
    if (refused) box.querySelector('#force-folder').addEventListener('click', () => setFolder(path, true));
  }
  await refresh().catch(() => {});
}

function renderBeta() {
  const bar = $('beta');
  const beta = info.beta === true;
  bar.innerHTML = '<label><input type="checkbox" id="beta-on"' + (beta ? ' checked' : '') + '> '
    + 'Beta: get new builds early (may have bugs)</label>'
    + '<span class="small muted">' + (beta
      ? 'On: you get each new build as soon as it is out, before it is promoted to stable.'
      : 'Off: you only get stable releases.') + '</span>'
    + '<label class="notify"><input type="checkbox" id="notify-on"' + (info.notify_updates ? ' checked' : '') + '> '
    + 'Notify me about updates</label>'
    + '<button type="button" class="small ghost" id="cleanup" title="Find Kelvor folders in AddOns that no current '
    + 'release uses, and remove the ones you pick">Clean up leftovers</button>'
    + '<button type="button" class="small ghost" id="diag" title="Copy app, mod and system versions for a bug '
    + 'report (no account or character names)">Copy diagnostics</button>';

  $('notify-on').addEventListener('change', (event) => {
    call('set_notify_updates', { on: event.target.checked }).catch(showError);
  });
  $('beta-on').addEventListener('change', async (event) => {
    try {
      await call('set_beta', { on: event.target.checked });
      checkAppUpdate();
    } catch (error) {
      showError(error);
    }
    await refresh().catch(() => {});
  });
  $('cleanup').addEventListener('click', cleanUpLeftovers);
  $('diag').addEventListener('click', copyDiagnostics);
}

async function copyDiagnostics() {
  let text;
  try {
    text = await call('diagnostics', { appUpdate: $('app-state').textContent });
  } catch (error) {
    showError(error);
    return;
  }
  const box = showNotice('ok', '<p><b>Diagnostics copied.</b> Paste them into your message. '
    + 'No account or character names are in it, and your home folder shows as ~.</p>'
    + '<textarea id="diag-text" rows="10" readonly></textarea>');
  box.querySelector('#diag-text').value = text == null ? '' : String(text);
}

async function cleanUpLeftovers() {
  let leftovers;
  try {
    leftovers = await call('find_leftovers');
  } catch (error) {
    showError(error);
    return;
  }
  leftovers = Array.isArray(leftovers) ? leftovers.filter((l) => l && typeof l === 'object') : [];
  if (leftovers.length === 0) {
    showNotice('ok', '<p>No leftover Kelvor folders. Everything in AddOns belongs to a current release.</p>');
    return;
  }
  const boxes = leftovers.map((l, i) => '<label class="leftover"><input type="checkbox" class="left-box" data-index="'
    + i + '" checked> ' + esc(l.folder) + ' <span class="muted">(' + esc(l.owner) + ')</span></label>').join('<br>');
  const box = showNotice('info', '<h3>Clean up leftovers</h3>'
    + '<p class="small">These Kelvor folders are in your AddOns folder, but no current release uses them (for '
    + 'example route folders from an older Quorral). Removing them keeps a copy in the app\'s data folder.</p>'
    + '<div class="leftovers">' + boxes + '</div>'
    + '<div class="row"><button type="button" id="left-go">Remove selected</button></div>');
  box.querySelector('#left-go').addEventListener('click', async () => {
    const folders = Array.from(box.querySelectorAll('.left-box'))
      .filter((input) => input.checked)
      .map((input) => String(leftovers[Number(input.dataset.index)].folder));
    try {
      const n = await call('remove_leftovers', { folders: folders });
      showNotice('ok', '<p><b>Removed ' + esc(n) + (n === 1 ? ' folder.' : ' folders.') + '</b>'
        + ' Restart the game to finish.</p>');
    } catch (error) {
      showError(error);
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// Mod list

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

function tryAgainButton() {
  return '<button type="button" id="retry-now" title="Check ' + esc(SITE) + ' again now">Try again</button>';
}

function wireTryAgain(list) {
  const button = list.querySelector('#retry-now');
  if (button) button.addEventListener('click', () => renderMods(true));
}

function offlineBanner(reply) {
  const at = Number(reply.cached_at);
  const when = reply.cached_at && Number.isFinite(at) && at > 0 ? new Date(at * 1000).toLocaleString() : 'earlier';
  return '<div class="warn offline" role="status">'
    + '<p><b>Can\'t reach ' + esc(SITE) + ' right now.</b></p>'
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

async function renderMods(clearNotice, quiet) {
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
  lastCheck = Date.now();
  const rows = catalogRows(reply);
  sendUpdateAlerts(rows);

  const key = JSON.stringify(reply) + String(!!(info && info.found));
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
  const gameFound = !!(info && info.found);
  list.querySelectorAll('article.mod').forEach((card, i) => wireCard(card, rows[i]));

  if (offline) {
    list.querySelectorAll('button[data-act="install"]').forEach((button) => {
      button.disabled = true;
      button.title = 'Needs a connection to ' + SITE;
    });
    list.querySelectorAll('input.opt-box').forEach((box) => { box.disabled = true; });
  }
  if (!gameFound) {
    list.querySelectorAll('button[data-act="install"], button[data-act="uninstall"], button[data-act="rollback"]')
      .forEach((button) => { button.disabled = true; });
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

// ---------------------------------------------------------------------------------------------------
// Mod cards

function isInstalled(row) {
  return row.installed_version != null;
}

function channelPill(version, channel) {
  if (channel === 'beta') {
    return '<span class="pill rc" title="A beta build: new, not yet promoted to stable, may have bugs">Beta '
      + esc(version) + '</span>';
  }
  if (channel === 'stable') return '<span class="pill ok">Stable ' + esc(version) + '</span>';
  return '<span class="pill">' + esc(version) + '</span>';
}

function cardLetter(name) {
  const rest = String(name == null ? '' : name).replace(/^Kelvor's\s+/u, '');
  const first = Array.from(rest)[0];
  return first === undefined ? 'K' : first;
}

// The state of a card: status pill, primary button, note and the more-actions menu.
function cardState(row) {
  const name = String(row.name == null ? '' : row.name);
  const latest = row.latest && typeof row.latest === 'object' ? row.latest : null;
  const version = latest ? String(latest.version == null ? '' : latest.version) : '';
  const installed = isInstalled(row);
  const installedPill = installed ? channelPill(row.installed_version, row.installed_channel) : '';
  const state = { status: '', primary: null, note: '', menu: [] };

  if (!latest && String(row.latest_error == null ? '' : row.latest_error).includes('Turn on Beta')) {
    state.status = '<span class="pill rc">Beta only</span>';
    state.note = '<p class="small muted">' + esc(row.latest_error) + '</p>';
  } else if (!latest) {
    state.status = '<span class="pill bad">Download unavailable</span>';
    if (row.latest_error) state.note = '<p class="small muted">' + esc(row.latest_error) + '</p>';
  } else if (!installed) {
    state.status = channelPill(version, row.channel);
    state.primary = { act: 'install', label: 'Install', title: 'Download and install ' + version + ' into your AddOns folder',
      aria: 'Install ' + name + ' ' + version };
  } else if (row.update_available) {
    state.status = installedPill;
    state.primary = { act: 'install', label: 'Update to ' + version, highlight: true,
      title: 'Your settings are kept. /reload in game afterwards.', aria: 'Update ' + name + ' to ' + version };
    state.note = '<p class="small update-note">Update available: ' + (row.channel === 'beta' ? 'beta ' : '')
      + esc(version) + '</p>';
  } else if (row.installed_newer && !row.beta_on) {
    state.status = installedPill;
    state.primary = { act: 'install', label: 'Switch to stable ' + version, ghost: true,
      title: 'Install the stable release in place of the beta build' };
    state.note = '<p class="small muted">Stable is ' + esc(version) + '.</p>';
  } else if (row.installed_newer) {
    state.status = installedPill;
    state.note = '<p class="small muted">Newer than the published ' + esc(version) + '.</p>';
    state.menu.push({ act: 'install', label: 'Install ' + version + ' instead',
      title: 'Replace what is installed with ' + version });
  } else {
    state.status = installedPill;
    state.menu.push({ act: 'install', label: 'Reinstall', title: 'Download and install ' + version + ' again' });
  }

  if (row.backup_version && row.backup_is_uninstall !== true && installed) {
    state.menu.push({ act: 'rollback', label: 'Go back to ' + row.backup_version,
      title: 'Swap back to the version this one replaced' });
  }
  if (row.backup_is_uninstall === true && !installed && !state.primary) {
    state.primary = { act: 'rollback', ghost: true,
      label: 'Restore ' + (row.backup_version ? row.backup_version : 'the removed copy'),
      title: 'Put back the copy the app saved before it last changed this mod' };
  }
  if (installed) {
    state.menu.push({ act: 'uninstall', label: 'Uninstall', danger: true,
      title: 'Remove this mod from AddOns. A backup is kept so you can restore it' });
  }
  if (isWebLink(row.homepage)) {
    state.menu.push({ act: 'website', label: 'Website', title: 'The mod\'s page on ' + SITE + ': features, changelog and help' });
  }
  return state;
}

function buttonHtml(entry, classes) {
  const cls = classes.concat(entry.ghost ? ['ghost'] : [], entry.highlight ? ['highlight'] : [],
    entry.danger ? ['danger'] : []);
  return '<button type="button"' + (cls.length ? ' class="' + cls.join(' ') + '"' : '')
    + ' data-act="' + entry.act + '" title="' + esc(entry.title) + '"'
    + (entry.aria ? ' aria-label="' + esc(entry.aria) + '"' : '') + '>' + esc(entry.label) + '</button>';
}

function whatsHtml(row) {
  const latest = row.latest && typeof row.latest === 'object' ? row.latest : null;
  if (!latest) return '';
  if (row.update_available === true && latest.release_json) {
    return '<details class="whats" data-lazy="1"><summary>What\'s new since ' + esc(row.installed_version)
      + '</summary><div class="whats-body"><p class="small muted">Loading...</p></div></details>';
  }
  return '<details class="whats"><summary>What\'s in ' + esc(latest.version)
    + (latest.date ? ' (' + esc(latest.date) + ')' : '') + '</summary>'
    + '<div class="whats-body">' + changelogHtml(latest.changelog) + '</div></details>';
}

function optionalHtml(row) {
  const parts = Array.isArray(row.optional) ? row.optional.filter(Array.isArray) : [];
  if (!isInstalled(row) || parts.length === 0) return '';
  return '<div class="optional"><b>Guides</b><span class="small muted">Pick the ones you want in the game.</span>'
    + parts.map((part, i) => '<label class="opt"><input type="checkbox" class="opt-box" data-index="' + i + '"'
      + (part[2] === true ? ' checked' : '') + '> <span class="opt-name">' + esc(part[1]) + '</span></label>').join('')
    + '</div>';
}

function modCard(row) {
  const id = String(row.id == null ? '' : row.id);
  const name = String(row.name == null ? '' : row.name);
  const state = cardState(row);
  const icon = isWebLink(row.icon)
    ? '<img class="icon" alt="">'
    : '<div class="icon ph" aria-hidden="true">' + esc(cardLetter(name)) + '</div>';
  const menu = state.menu.length
    ? '<details class="more"><summary title="More actions" aria-label="More actions for ' + esc(name) + '">...</summary>'
      + '<div class="menu" role="group" aria-label="More actions for ' + esc(name) + '">'
      + state.menu.map((entry) => buttonHtml(entry, [])).join('') + '</div></details>'
    : '';
  const companion = row.has_companion === true && isInstalled(row)
    ? '<div class="companion" id="comp-' + esc(id) + '"><p class="muted">Checking the companion...</p></div>'
    : '';
  return '<article class="mod" data-id="' + esc(id) + '" aria-labelledby="mod-h-' + esc(id) + '">'
    + icon
    + '<div class="body">'
    + '<div class="title-row"><h2 id="mod-h-' + esc(id) + '">' + esc(name) + '</h2>'
    + (isInstalled(row) ? '<span class="pill badge-installed">Installed</span>' : '') + state.status + '</div>'
    + '<p class="desc">' + esc(row.description) + '</p>'
    + state.note
    + whatsHtml(row)
    + optionalHtml(row)
    + companion
    + '</div>'
    + '<div class="actions">' + (state.primary ? buttonHtml(state.primary, ['primary']) : '') + menu + '</div>'
    + '</article>';
}

function wireCard(card, row) {
  const id = String(row.id);
  const name = String(row.name == null ? '' : row.name);

  const img = card.querySelector('img.icon');
  if (img) {
    img.addEventListener('error', () => {
      const placeholder = document.createElement('div');
      placeholder.className = 'icon ph';
      placeholder.setAttribute('aria-hidden', 'true');
      placeholder.textContent = cardLetter(name);
      img.replaceWith(placeholder);
    });
    img.src = row.icon;
  }

  card.querySelectorAll('button[data-act]').forEach((button) => {
    button.addEventListener('click', () => {
      const menu = button.closest('details.more');
      if (menu) menu.open = false;
      const what = button.dataset.act;
      if (what === 'website') openUrl(row.homepage);
      else act(id, what, name, card);
    });
  });

  const lazy = card.querySelector('details.whats[data-lazy]');
  if (lazy) {
    let asked = false;
    lazy.addEventListener('toggle', async () => {
      if (!lazy.open || asked) return;
      asked = true;
      const body = lazy.querySelector('.whats-body');
      try {
        body.innerHTML = historyHtml(await call('whats_new', { id: id }));
      } catch (error) {
        body.textContent = errorText(error);
      }
    });
  }

  const parts = Array.isArray(row.optional) ? row.optional.filter(Array.isArray) : [];
  card.querySelectorAll('input.opt-box').forEach((box) => {
    const part = parts[Number(box.dataset.index)];
    box.addEventListener('change', () => setOptional(id, part, box.checked));
  });
}

async function setOptional(id, part, on) {
  document.querySelectorAll('input.opt-box').forEach((box) => { box.disabled = true; });
  const label = String(part[1] == null ? '' : part[1]);
  try {
    const reply = await call('set_optional', { id: id, folder: String(part[0]), on: on });
    const reload = on && reply != null && reply.outcome && reply.outcome.restart_needed === false;
    showNotice('ok', '<p><b>' + esc(label) + (on ? ' installed.' : ' removed.') + '</b> '
      + (reload ? 'Type /reload in game.' : 'Restart the game to see the change.') + '</p>');
  } catch (error) {
    showError(error);
  }
  await renderMods(false);
}

const ACT_COMMANDS = { install: 'install_mod', uninstall: 'uninstall_mod', rollback: 'rollback_mod' };
const ACT_LABELS = { install: 'Downloading and checking', uninstall: 'Removing', rollback: 'Swapping versions' };

function doneLine(what, name, outcome) {
  const advice = outcome.restart_needed ? 'Restart the game to load it.' : 'Type /reload in game.';
  const newVersion = outcome.new_version == null ? '' : String(outcome.new_version);
  if (what === 'uninstall') return name + ' removed. Your saved data was not touched. Restart the game.';
  if (what === 'rollback') return name + ' is back on ' + (newVersion || 'the earlier version') + '. ' + advice;
  if (outcome.old_version && outcome.old_version !== outcome.new_version) {
    return name + ' updated to ' + newVersion + '. ' + advice;
  }
  return name + ' ' + newVersion + ' installed. ' + advice;
}

async function act(id, what, name, card) {
  if (busy || !Object.prototype.hasOwnProperty.call(ACT_COMMANDS, what)) return;
  if (what === 'uninstall') {
    let yes = false;
    try {
      yes = await shell.ask('Remove ' + name + ' from the game? Your settings and saved data stay. '
        + 'You can restore it from here afterwards.',
      { title: 'Uninstall', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'Keep it' });
    } catch (error) {
      yes = false;
    }
    // Another action may have started while the question was open.
    if (yes !== true || busy) return;
  }
  busy = true;
  if (card) card.querySelectorAll('button').forEach((button) => { button.disabled = true; });
  showNotice('info', '<p>' + ACT_LABELS[what] + ': ' + esc(name) + '...</p>');
  try {
    const reply = await call(ACT_COMMANDS[what], { id: id });
    const outcome = reply && reply.outcome && typeof reply.outcome === 'object' ? reply.outcome : {};
    const box = showNotice('ok', '<p class="done-line"><b>' + esc(doneLine(what, name, outcome)) + '</b></p>'
      + (reply && reply.note ? '<p class="small">' + esc(reply.note) + '</p>' : '')
      + (what === 'install' && reply && reply.changelog
        ? '<details class="whats"><summary>What\'s new</summary>' + changelogHtml(reply.changelog) + '</details>'
        : '')
      + '<div class="row"><button type="button" id="back-to-mods">Back to my mods</button></div>');
    box.querySelector('#back-to-mods').addEventListener('click', () => {
      hideNotice();
      window.scrollTo({ top: 0, behavior: scrollBehavior() });
      $('mods').focus();
    });
  } catch (error) {
    showNotice('error', '<p><b>' + esc(name) + ':</b></p>' + plainError(error));
  }
  busy = false;
  await renderMods(false);
}

// ---------------------------------------------------------------------------------------------------
// Release notes

function inlineMarkup(text) {
  return esc(text)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>');
}

function changelogHtml(text) {
  const none = '<p class="muted">No notes for this version.</p>';
  if (text == null || text === '') return none;
  const lines = String(text).split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');
  let html = '';
  let inList = false;
  for (const line of lines) {
    const item = /^[-*]\s+(.*)$/su.exec(line);
    if (item) {
      if (!inList) html += '<ul>';
      inList = true;
      html += '<li>' + inlineMarkup(item[1]) + '</li>';
      continue;
    }
    if (inList) html += '</ul>';
    inList = false;
    const hashes = /^#+\s+(.*)$/su.exec(line);
    const label = /^([A-Z][A-Za-z ]{0,20}):$/.exec(line);
    if (hashes) html += '<h4>' + inlineMarkup(hashes[1]) + '</h4>';
    else if (label) html += '<h4>' + inlineMarkup(label[1]) + '</h4>';
    else html += '<p>' + inlineMarkup(line) + '</p>';
  }
  if (inList) html += '</ul>';
  return html || none;
}

function historyHtml(list) {
  if (!Array.isArray(list) || list.length === 0) return '<p class="small muted">No notes for these versions.</p>';
  const section = (title, items) => (Array.isArray(items) && items.length
    ? '<h4>' + title + '</h4><ul>' + items.map((item) => '<li>' + inlineMarkup(item) + '</li>').join('') + '</ul>'
    : '');
  return list.filter((entry) => entry && typeof entry === 'object').map((entry) => '<div class="wn-entry">'
    + '<b>' + esc(entry.version) + '</b>'
    + (entry.date ? ' <span class="small muted">' + esc(entry.date) + '</span>' : '')
    + section('New', entry.new) + section('Improved', entry.improved) + section('Fixed', entry.fixed)
    + '</div>').join('');
}

// ---------------------------------------------------------------------------------------------------
// Shared by the views below

// The first `max` characters (code points, so no character is split in half) and "..." when longer.
function cutText(text, max) {
  const chars = Array.from(text == null ? '' : String(text));
  return chars.length > max ? chars.slice(0, max).join('') + '...' : chars.join('');
}

function textOf(value) {
  return value == null ? '' : String(value);
}

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

function objectOr(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

// An issue address on the code-hosting site, shown without its scheme and host.
function shortIssue(address) {
  const prefix = 'https://' + CODE_HOST + '/';
  return address.startsWith(prefix) ? address.slice(prefix.length) : address;
}

function issueLink(address) {
  return '<a href="#" class="issue-link" data-url="' + esc(address) + '">' + esc(shortIssue(address)) + '</a>';
}

function wireIssueLinks(box) {
  box.querySelectorAll('a.issue-link').forEach((link) => {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      openUrl(link.dataset.url);
    });
  });
}

// ---------------------------------------------------------------------------------------------------
// Companion block

// The markup each block drew last; a block drawn anew with its card starts with none.
const companionDrawn = new WeakMap();

function companionBlock(id) {
  return document.getElementById('comp-' + id);
}

function brainText(brain) {
  const b = objectOr(brain);
  const mode = b.mode == null ? 'off' : String(b.mode);
  const state = b.state == null ? 'off' : String(b.state);
  const model = b.model == null || b.model === '' ? 'model' : String(b.model);
  if (state === 'downloading') {
    const p = typeof b.progress === 'number' && Number.isFinite(b.progress) ? Math.min(100, Math.max(0, b.progress)) : 0;
    return 'downloading ' + p + '%';
  }
  if (mode === 'local' && state === 'ready') return 'on this computer, ' + model + ', ready';
  if (mode === 'local' && state === 'idle') return 'on this computer, ' + model + ', ready when needed';
  if (mode === 'local' && state === 'starting') return 'on this computer, ' + model + ', starting';
  if (mode === 'server') return b.ready === true ? 'my own server, ready' : 'my own server, waiting';
  if (state === 'error') return 'could not start' + (b.error ? ': ' + String(b.error) : '');
  return 'off';
}

function brainOn(brain) {
  const b = objectOr(brain);
  return b.mode === 'local' && b.state != null && b.state !== 'off';
}

// Start and Stop name their mod for screen readers: with several companions on the page, a bare "Stop"
// would not say which one it stops.
function companionStopHtml(name) {
  return '<button type="button" class="small ghost" data-comp="stop" title="Stop the companion app" aria-label="Stop the companion for '
    + esc(name) + '">Stop</button>';
}

function companionStateHtml(status, name) {
  if (status.restarting === true) return '<span class="pill warn">Restarting</span>' + companionStopHtml(name);
  if (status.running === true) {
    return '<span class="pill ok">Running</span>'
      + '<a href="#" class="comp-open" data-comp="open">Open companion window</a>'
      + (status.ours === true ? companionStopHtml(name) : '<span class="small muted">(started outside this app)</span>');
  }
  const python = status.python && typeof status.python === 'object' ? status.python : null;
  if (status.needs_python === true && !python) {
    return '<span class="pill bad">Needs Python</span>'
      + '<p class="small comp-python">' + esc(status.python_problem) + '</p>'
      + '<a href="#" class="comp-get-python" data-comp="python">Get Python</a>';
  }
  return '<span class="pill">Stopped</span>'
    + '<button type="button" class="small" data-comp="start" '
    + 'title="Start the companion app, which plans your route on this computer" aria-label="Start the companion for '
    + esc(name) + '">Start</button>'
    + (python ? '<span class="small muted">Python ' + esc(python.version) + '</span>' : '')
    + (status.port_taken_by
      ? '<p class="small muted comp-port">Its usual address is in use by ' + esc(status.port_taken_by)
        + ', so it will start on the next free port.</p>'
      : '');
}

function companionHtml(status, name) {
  let html = '<b>Companion</b>' + companionStateHtml(status, name);
  if (status.note) html += '<p class="small comp-note" role="status">' + esc(status.note) + '</p>';
  html += '<div class="brain"><span class="brain-text"><b>Kelvor\'s brain:</b> ' + esc(brainText(status.brain)) + '</span>'
    + '<label class="small"><input type="checkbox" class="brain-switch"' + (brainOn(status.brain) ? ' checked' : '')
    + '> Let Kelvor think on this computer</label></div>';
  const exit = status.last_exit && typeof status.last_exit === 'object' ? status.last_exit : null;
  if (exit && exit.clean !== true) {
    if (!status.note) html += '<p class="small comp-note">Its last run ' + esc(exit.reason) + '.</p>';
    const tail = listOf(exit.tail).map(textOf);
    if (tail.length) {
      html += '<details class="comp-log"><summary>What it wrote last</summary><pre>' + esc(tail.join('\n')) + '</pre></details>';
    }
  }
  return html;
}

// Disabled controls and error texts are never remembered, so the next status always draws the block
// again and gives it working controls.
function forgetCompanion(block) {
  companionDrawn.delete(block);
}

function wireCompanion(id, block) {
  block.querySelectorAll('[data-comp="start"], [data-comp="stop"]').forEach((button) => {
    button.addEventListener('click', () => companionAction(id, button.dataset.comp, block));
  });
  const open = block.querySelector('[data-comp="open"]');
  if (open) {
    open.addEventListener('click', (event) => {
      event.preventDefault();
      call('open_companion_page', { id: id }).catch(showError);
    });
  }
  const python = block.querySelector('[data-comp="python"]');
  if (python) {
    python.addEventListener('click', (event) => {
      event.preventDefault();
      openUrl(PYTHON_DOWNLOADS_URL);
    });
  }
  const brain = block.querySelector('input.brain-switch');
  brain.addEventListener('change', () => companionBrain(id, brain.checked, block));
}

async function renderCompanion(id, status) {
  if (!companionBlock(id)) return;
  let reply = status;
  if (reply === undefined) {
    try {
      reply = await call('companion_status', { id: id });
    } catch (error) {
      // The list may have been drawn anew meanwhile: the live block is the one to fill.
      const block = companionBlock(id);
      if (!block) return;
      forgetCompanion(block);
      block.innerHTML = '<p class="muted">' + esc(errorText(error)) + '</p>';
      return;
    }
  }
  const block = companionBlock(id);
  if (!block) return;
  const heading = document.getElementById('mod-h-' + id);
  const markup = companionHtml(objectOr(reply), heading ? heading.textContent : '');
  if (companionDrawn.get(block) === markup) return;
  companionDrawn.set(block, markup);
  block.innerHTML = markup;
  wireCompanion(id, block);
}

async function companionCall(id, block, command, args, controls) {
  forgetCompanion(block);
  block.querySelectorAll(controls).forEach((control) => { control.disabled = true; });
  let reply;
  try {
    reply = await call(command, args);
  } catch (error) {
    showError(error);
    await renderCompanion(id);
    return;
  }
  await renderCompanion(id, reply);
}

function companionAction(id, act, block) {
  const command = act === 'start' ? 'companion_start' : 'companion_stop';
  return companionCall(id, block, command, { id: id }, 'button');
}

function companionBrain(id, enabled, block) {
  return companionCall(id, block, 'companion_set_brain', { id: id, enabled: enabled === true }, 'button, input');
}

// ---------------------------------------------------------------------------------------------------
// Bug report bar

// The JSON text of the status drawn last.
let lastBugsKey = '';

const BUGS_SENT_NOTE = 'Each report goes to Kelvor\'s Mods and may become a public issue: your words, the mod version, '
  + 'where you were (zone and map position), your level, class and race, the guide step, and the mod\'s own error '
  + 'messages. Your character name only if you ticked "Include my character name" in game. Never your account name.';

function bugReportItem(mod, report) {
  return '<li>' + (report.test === true ? '<span class="pill rc">Test</span> ' : '')
    + '<b>' + esc(mod.name) + '</b>: ' + esc(cutText(report.text, 160)) + '</li>';
}

function bugsHtml(status, mods, total, problems) {
  const autoSwitch = '<label class="small auto-bugs"><input type="checkbox" id="auto-bugs"'
    + (status.auto_send === true ? ' checked' : '') + '> Always send bug reports when the game is closed</label>';
  if (status.game_running === true) {
    return '<div class="bugs-head"><span class="small muted">The game is running. Bug reports you file in game are '
      + 'checked after you close it.</span>' + autoSwitch + '</div>';
  }
  if (total === 0 && problems.length === 0) return '<div class="bugs-head">' + autoSwitch + '</div>';
  const sendButton = sendingBugs
    ? '<button type="button" class="small" id="send-bugs" disabled>Sending...</button>'
    : '<button type="button" class="small" id="send-bugs"' + (total === 0 ? ' disabled' : '') + '>Send</button>';
  const items = mods.map((mod) => listOf(mod.reports).filter((r) => r && typeof r === 'object')
    .map((report) => bugReportItem(mod, report)).join('')).join('');
  return '<div class="bugs-head"><b>' + total + ' bug report' + (total === 1 ? '' : 's') + ' ready to send</b>'
    + sendButton + autoSwitch + '</div>'
    + '<details class="bugs-what"><summary>What will be sent</summary>'
    + (items ? '<ul>' + items + '</ul>' : '')
    + '<p class="small muted">' + esc(BUGS_SENT_NOTE) + '</p></details>'
    + (problems.length ? '<p class="small muted bugs-problems">Could not read: ' + problems.map(esc).join('; ') + '</p>' : '');
}

async function renderBugs(allowAuto, force) {
  const bar = $('bugs');
  let status;
  try {
    status = await call('bug_status');
    if (!status || typeof status !== 'object' || Array.isArray(status)) throw new Error('no bug status');
  } catch (error) {
    bar.classList.add('hidden');
    // A hidden bar must come back with the next status, even an unchanged one.
    lastBugsKey = '';
    return;
  }
  const key = JSON.stringify(status);
  if (force !== true && key === lastBugsKey) return;
  lastBugsKey = key;

  const mods = listOf(status.mods).filter((mod) => mod && typeof mod === 'object');
  let total = 0;
  const problems = [];
  mods.forEach((mod) => {
    total += listOf(mod.reports).filter((r) => r && typeof r === 'object').length;
    listOf(mod.problems).forEach((problem) => problems.push(textOf(problem)));
  });

  bar.innerHTML = bugsHtml(status, mods, total, problems);
  bar.classList.remove('hidden');
  const autoBox = $('auto-bugs');
  autoBox.addEventListener('change', async () => {
    await call('set_auto_send_bugs', { on: autoBox.checked }).catch(() => {});
    await renderBugs(true, true);
  });
  const send = $('send-bugs');
  if (send) send.addEventListener('click', () => sendBugs());

  if (allowAuto === true && status.auto_send === true && total > 0 && status.game_running !== true) sendBugs();
}

function sendResultHtml(result) {
  const sent = Number(result.sent);
  const issues = listOf(result.issues).map(textOf);
  const errors = listOf(result.errors).map(textOf);
  let html = '';
  if (sent > 0) html += '<p><b>Sent ' + esc(sent) + ' bug report' + (sent === 1 ? '' : 's') + '.</b> Thank you.</p>';
  if (issues.length) {
    html += '<ul>' + issues.map((issue) => '<li>' + (isWebLink(issue) ? issueLink(issue) : esc(issue)) + '</li>').join('')
      + '</ul>';
  }
  if (errors.length) html += '<p>' + errors.map(esc).join('<br>') + '</p>';
  return { kind: errors.length ? 'error' : 'ok', html: html || '<p>Nothing to send.</p>' };
}

async function sendBugs() {
  if (sendingBugs) return;
  sendingBugs = true;
  const button = $('send-bugs');
  if (button) {
    button.disabled = true;
    button.textContent = 'Sending...';
  }
  try {
    const message = sendResultHtml(objectOr(await call('send_bugs', { id: null })));
    wireIssueLinks(showNotice(message.kind, message.html));
  } catch (error) {
    showError(error);
  }
  sendingBugs = false;
  await renderBugs(false, true);
}

// ---------------------------------------------------------------------------------------------------
// Problem and crash report forms

// The screenshots held by the open problem form, and the form's add function (kept after the form
// closes; it checks that its form is still in the page).
let reportShots = [];
let addReportShots = null;

const SHOTS_EMPTY = 'or drop a PNG or JPEG on this window (up to 2)';
const REPORT_PRIVACY = 'It may become a public issue. It includes your words, the app and mod versions, your macOS or '
  + 'Windows version, and any error messages you chose to include; never your account or character name.';

function isScreenshotPath(path) {
  return typeof path === 'string' && /\.(png|jpe?g)$/i.test(path);
}

function fileName(path) {
  return path.split(/[\\/]/).pop();
}

function drawReportShots(line) {
  if (reportShots.length === 0) {
    line.textContent = SHOTS_EMPTY;
    return;
  }
  line.innerHTML = reportShots.map((path, i) => '<span class="pill shot">' + esc(fileName(path))
    + ' <a href="#" class="small shot-x" data-index="' + i + '" aria-label="Remove ' + esc(fileName(path)) + '">x</a></span>')
    .join(' ');
  line.querySelectorAll('a.shot-x').forEach((link) => {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      reportShots.splice(Number(link.dataset.index), 1);
      drawReportShots(line);
    });
  });
}

function filedAddition(first) {
  if (isWebLink(first)) return ' ' + issueLink(first);
  if (first !== '' && first !== 'received') return ' (' + esc(first) + ')';
  return '';
}

async function openProblemForm() {
  let targets;
  try {
    targets = objectOr(await call('report_targets'));
  } catch (error) {
    targets = {};
  }
  const mods = listOf(targets.mods).filter(Array.isArray);
  const running = targets.game_running === true;
  const options = '<option value="app">Kelvor\'s Mods (this launcher)</option>'
    + mods.map((mod) => '<option value="' + esc(mod[0]) + '">' + esc(textOf(mod[1]) + ' ' + textOf(mod[2])) + '</option>').join('')
    + '<option value="unsure">In game, not sure which mod</option>';
  const box = showNotice('info', '<h3>Report a problem</h3>'
    + '<div class="row"><label for="rp-target">What\'s the problem with?</label> <select id="rp-target">' + options + '</select></div>'
    + '<textarea id="rp-text" rows="5" placeholder="What happened, and what did you expect?"></textarea>'
    + '<div class="row"><button type="button" class="small ghost" id="rp-shot" title="Attach a screenshot to the report">'
    + 'Add a screenshot</button><span class="small muted" id="rp-shots"></span></div>'
    + '<div class="row hidden" id="rp-errors-row"><label><input type="checkbox" id="rp-errors" checked> '
    + 'Include the mod\'s recent error messages' + (running ? ' (close the game first so they can be read)' : '')
    + '</label></div>'
    + '<div class="row"><label><input type="checkbox" id="rp-test"> This is a test report</label>'
    + '<button type="button" id="rp-send">Send</button></div>'
    + '<p class="err-line" id="rp-err"></p>'
    + '<p class="small muted">' + esc(REPORT_PRIVACY) + ' If Kelvor\'s Mods itself won\'t open, report it at '
    + '<a href="#" id="rp-bug">' + esc(SITE) + '/bug</a></p>');

  const target = box.querySelector('#rp-target');
  const text = box.querySelector('#rp-text');
  const line = box.querySelector('#rp-shots');
  const errorsRow = box.querySelector('#rp-errors-row');
  const send = box.querySelector('#rp-send');
  const errLine = box.querySelector('#rp-err');

  reportShots = [];
  const add = (paths) => {
    if (!line.isConnected) return;
    listOf(paths).forEach((path) => {
      if (isScreenshotPath(path) && reportShots.length < 2 && !reportShots.includes(path)) reportShots.push(path);
    });
    drawReportShots(line);
  };
  addReportShots = add;
  drawReportShots(line);

  const showErrorsRow = () => errorsRow.classList.toggle('hidden', target.value === 'app');
  showErrorsRow();
  target.addEventListener('change', showErrorsRow);

  box.querySelector('#rp-bug').addEventListener('click', (event) => {
    event.preventDefault();
    openUrl(BUG_PAGE_URL);
  });
  box.querySelector('#rp-shot').addEventListener('click', async () => {
    let picked;
    try {
      picked = await shell.pickFiles({ title: 'Choose a screenshot', multiple: true,
        filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg'] }] });
    } catch (error) {
      errLine.textContent = errorText(error);
      return;
    }
    if (typeof picked === 'string') picked = [picked];
    if (Array.isArray(picked)) add(picked);
  });
  send.addEventListener('click', async () => {
    send.disabled = true;
    errLine.textContent = '';
    const chosen = target.value;
    try {
      const result = objectOr(await call('report_problem', {
        target: chosen,
        text: text.value,
        test: box.querySelector('#rp-test').checked,
        includeErrors: chosen !== 'app' && box.querySelector('#rp-errors').checked,
        screenshots: reportShots.slice(),
      }));
      const issues = listOf(result.issues);
      const done = showNotice('ok', '<p><b>Thanks, it is filed</b>' + filedAddition(textOf(issues[0])) + '.</p>'
        + listOf(result.errors).map((e) => '<p class="small">' + esc(e) + '</p>').join(''));
      wireIssueLinks(done);
    } catch (error) {
      send.disabled = false;
      errLine.textContent = errorText(error);
    }
  });
  text.focus();
}

function onFilesDropped(event) {
  if (!addReportShots || !$('rp-shots')) return;
  addReportShots(event && Array.isArray(event.paths) ? event.paths : []);
}

async function offerCrashReport() {
  let targets;
  try {
    targets = objectOr(await call('report_targets'));
  } catch (error) {
    return;
  }
  const crash = targets.last_crash && typeof targets.last_crash === 'object' ? targets.last_crash : null;
  if (!crash) return;
  const box = showNotice('error', '<h3>Kelvor\'s Mods closed unexpectedly last time.</h3>'
    + '<p>Send a report so it can be fixed? Nothing personal is included.</p>'
    + '<details><summary>What would be sent</summary><pre class="small">' + esc(crash.details) + '</pre></details>'
    + '<textarea id="cr-text" rows="2" placeholder="What were you doing? (optional)"></textarea>'
    + '<div class="row"><button type="button" class="ghost" id="cr-no">Not now</button>'
    + '<button type="button" id="cr-send">Send report</button></div>'
    + '<p class="err-line" id="cr-err"></p>');
  const no = box.querySelector('#cr-no');
  const send = box.querySelector('#cr-send');
  no.addEventListener('click', async () => {
    await call('dismiss_crash').catch(() => {});
    // Another message may have taken the box meanwhile; only the offer itself is hidden.
    if (no.isConnected) hideNotice();
  });
  send.addEventListener('click', async () => {
    send.disabled = true;
    try {
      await call('report_crash', { text: box.querySelector('#cr-text').value, test: false });
      showNotice('ok', '<p><b>Thanks, the crash report is sent.</b></p>');
    } catch (error) {
      send.disabled = false;
      box.querySelector('#cr-err').textContent = errorText(error);
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// Application update and footer

// What a click on the header button and on the footer's update state do now (none while no update is
// offered and no check failed).
let appUpdateClick = null;
let appStateClick = null;
let appInstalling = false;

function onAppUpdateButton() {
  if (appUpdateClick) appUpdateClick();
}

function onAppStateClick(event) {
  event.preventDefault();
  if (appStateClick) appStateClick();
}

// Redraws the footer's update state. While a click on it does something, its text sits in a button, so
// the keyboard reaches it as well; a button already there is kept, so it keeps the focus across checks.
function showAppState(className, text, title, action) {
  const state = $('app-state');
  state.className = className;
  if (title) state.title = title;
  else state.removeAttribute('title');
  appStateClick = action || null;
  if (!action) {
    state.textContent = text;
    return;
  }
  let button = state.querySelector('button');
  if (!button) {
    button = document.createElement('button');
    button.type = 'button';
    state.replaceChildren(button);
  }
  button.textContent = text;
  if (title) button.title = title;
  else button.removeAttribute('title');
}

async function checkAppUpdate() {
  lastAppCheck = Date.now();
  let reply = null;
  let failure = null;
  try {
    reply = await call('app_update_check');
  } catch (error) {
    failure = errorText(error) || PAGE_TEXTS.unknownError;
  }
  const button = $('app-update');
  if (failure !== null || !reply || typeof reply !== 'object') {
    button.className = 'hidden';
    appUpdateClick = null;
    if (failure !== null) {
      showAppState('warn-text', 'Couldn\'t check for app updates: ' + cutText(failure, 80),
        failure + '\nClick to try again.', () => checkAppUpdate());
    } else {
      showAppState('muted', 'Up to date', 'Checked ' + new Date().toLocaleTimeString(), null);
    }
    return;
  }
  const offered = 'Update available: ' + textOf(reply.version);
  button.textContent = offered;
  button.className = 'highlight';
  button.disabled = false;
  showAppState('link', offered, '', () => button.click());
  appUpdateClick = () => installAppUpdate(reply);
}

async function appUpdateNotes(version, notes) {
  try {
    const history = listOf(await call('app_whats_new', { offered: version })).filter((e) => e && typeof e === 'object');
    if (history.length) return history.map((entry) => textOf(entry.version) + ': ' + textOf(entry.notes)).join('\n');
  } catch (error) {
    // There may be no history file yet: the offered build's own notes stand.
  }
  return notes;
}

async function installAppUpdate(reply) {
  if (appInstalling) return;
  appInstalling = true;
  try {
    const button = $('app-update');
    const version = textOf(reply.version);
    const notes = await appUpdateNotes(version, textOf(reply.notes));
    const question = 'Kelvor\'s Mods ' + version + ' is ready.'
      + (notes ? '\n\nWhat\'s new:\n' + notes : '')
      + '\n\nInstall it now? The app restarts afterwards.';
    let yes = false;
    try {
      yes = await shell.ask(question, { title: 'Update Kelvor\'s Mods', okLabel: 'Update and restart', cancelLabel: 'Later' });
    } catch (error) {
      yes = false;
    }
    if (yes !== true) return;
    button.disabled = true;
    button.textContent = 'Updating...';
    try {
      // On success the core relaunches the application and this call never answers.
      await call('app_update_install');
    } catch (error) {
      button.disabled = false;
      button.textContent = 'Update available: ' + version;
      showError(error);
    }
  } finally {
    appInstalling = false;
  }
}

start();
