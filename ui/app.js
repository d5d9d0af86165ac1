// Kelvor's Mods window page. The page only asks and shows: every file, network and process action is a
// command of the application core, reached through the shell's frozen `kmShell` bridge.
//
// Every text that comes from a reply, a file name or the user reaches the markup only through `esc`, or is
// set as plain text. Addresses are opened, and images loaded, only when they are https addresses.
'use strict';

// ---------------------------------------------------------------------------------------------------
// Constants

const SITE = 'kelvorsmods.com';
// The start of the core's text for a catalog that arrived but could not be read.
const CATALOG_UNREADABLE = 'Could not read the mod catalog. ';
const HELP_URL = 'https://' + SITE + '/help/';
const SUPPORT_URL = 'https://' + SITE + '/#support';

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
// Set by the problem report form while it is open; receives the dropped file paths.
let screenshotDrop = null;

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
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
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

function onWindowFocus() {
  if (!sendingBugs) renderBugs(true, false);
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

function onFilesDropped(event) {
  if (!screenshotDrop) return;
  const paths = event && Array.isArray(event.paths) ? event.paths : [];
  screenshotDrop(paths);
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
    // A catalog that arrived but cannot be read is a document error, not a network one.
    const unreadable = errorText(error).startsWith(CATALOG_UNREADABLE);
    list.innerHTML = '<div class="warn" role="alert"><p><b>'
      + (unreadable ? 'Can\'t read the mod list.' : 'Can\'t reach the mod list.') + '</b></p>'
      + '<p>' + esc(errorText(error)) + '</p>'
      + (unreadable ? '<p>The mod list from ' + esc(SITE) + ' is damaged. Trying again every 30 seconds.</p>'
        : '<p>Check your internet connection. Trying again every 30 seconds.</p>')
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
// Regions drawn by the companion, bug report, report form and application update views. The frame
// already asks their commands at the moments the start sequence and the timers give, and stays quiet
// when a command is refused.

function renderCompanion(id) {
  return call('companion_status', { id: id }).catch(() => {});
}

function renderBugs(allowAuto, force) {
  return call('bug_status').then(() => {}, () => $('bugs').classList.add('hidden'));
}

function checkAppUpdate() {
  lastAppCheck = Date.now();
  return call('app_update_check').catch(() => {});
}

function offerCrashReport() {
  return call('report_targets').catch(() => {});
}

function openProblemForm() {
  return call('report_targets').catch(() => {});
}

start();
