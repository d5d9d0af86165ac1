// Game folder and settings bars.

import { checkAppUpdate } from './app_update.js';
import { GAME_NAMES, TAGLINE, WELCOME_BACK } from './constants.js';
import { $, call, errorText, esc, plainError, shell, showError, showNotice } from './helpers.js';
import { pageState } from './state.js';

// Draws the whole page again once the game folder or the Beta switch changed, since the mod list and the bug
// bar show both. The page's start sets it: the module that starts the page draws this bar too.
let redrawPage = () => Promise.resolve();

export function setPageRedraw(redraw) {
  redrawPage = redraw;
}

function gameName(game) {
  return Object.prototype.hasOwnProperty.call(GAME_NAMES, game) ? GAME_NAMES[game] : String(game);
}

export function gameLabel(candidate) {
  if (!candidate) return '';
  const game = candidate.game;
  let label = gameName(game);
  if (candidate.version) label += ' ' + String(candidate.version).split('.').slice(0, 3).join('.');
  if (game === 'forever' && !candidate.confirmed) label += ' (by folder name)';
  return label;
}

// A path as the player reads it: the home folder as "~".
function shownPath(path) {
  const text = path == null ? '' : String(path);
  const home = pageState.info && typeof pageState.info.home_dir === 'string' ? pageState.info.home_dir.replace(/\/+$/, '') : '';
  if (home === '' || !(text === home || text.startsWith(home + '/'))) return text;
  return '~' + text.slice(home.length);
}

// A path as markup that a narrow window wraps after a "/" rather than inside a folder name.
function pathBreakingAtSlashes(path) {
  return shownPath(path).split('/').map(esc).join('/<wbr>');
}

// A path on one line that is cut in its middle when it is too long: the install and flavor folders at
// its end (World of Warcraft/_classic_beta_) stay whole, and what gives way is the start, which the
// style sheet ends with "...". Only where even they do not fit on the line (a narrow window at a
// large text size) do they wrap, after their "/". The whole path is the tooltip's.
function pathCutInTheMiddle(path) {
  const text = shownPath(path);
  const parts = text.split('/');
  const keep = parts.length > 2 ? 2 : parts.length - 1;
  let head = parts.slice(0, parts.length - keep).join('/') + (keep > 0 ? '/' : '');
  let tail = parts.slice(parts.length - keep).join('/');
  // A start as short as "~/" has nothing to give.
  if (head.length <= 4) {
    tail = head + tail;
    head = '';
  }
  return '<span class="path-head">' + esc(head) + '</span><span class="path-tail">'
    + tail.split('/').map(esc).join('/<wbr>') + '</span>';
}

// The game_info reply drawn last, as JSON text.
let lastGameKey = '';

// `quiet` (the focus event) redraws the bars only when the reply differs from the one drawn last, so a
// click that also brings the window to the front is never swallowed by a redraw.
export async function renderGame(quiet) {
  const info = await call('game_info');
  pageState.info = info;
  const key = JSON.stringify(info);
  if (quiet === true && key === lastGameKey) return;
  lastGameKey = key;
  renderBeta();
  // No welcome back on a first start (nor before the core has said which it is).
  document.querySelector('.tagline').textContent = TAGLINE + (info.first_start === false ? WELCOME_BACK : '');
  $('version').textContent = "Kelvor's Mods " + (info.app_version == null ? '' : info.app_version);
  $('channel').textContent = info.beta ? 'Beta' : 'Stable';
  drawGameBar();
}

function drawGameBar() {
  const bar = $('game');
  const info = pageState.info;
  if (info.found) {
    const current = info.current;
    const badge = current && current.game === 'forever'
      ? '<span class="pill ok" title="' + esc(gameLabel(current)) + '">VoD Ezuvove</span>'
      : '<span class="pill bad" title="' + esc(gameLabel(current)) + '">'
        + esc(current ? gameName(current.game) : '?') + '</span>';
    bar.innerHTML = '<span id="game-label">Game folder</span>' + badge
      + '<code class="game-path" title="' + esc(info.addons_dir) + '">' + pathCutInTheMiddle(info.game_dir) + '</code>'
      + '<button type="button" class="ghost" id="change-folder" aria-label="Change the game folder">Change</button>';
    $('change-folder').addEventListener('click', pickFolder);
    return;
  }

  const candidates = Array.isArray(info.candidates) ? info.candidates.filter((c) => c && typeof c === 'object') : [];
  // A found folder the app cannot use (a name in its path is not UTF-8 text) gets no button: the core
  // says why, and how to mend it.
  const unusable = candidates.filter((c) => c.unusable);
  const forever = candidates.filter((c) => c.game === 'forever' && !c.unusable);
  const others = candidates.filter((c) => c.game !== 'forever' && !c.unusable);
  let heading = "Let's find VoD Ezuvove";
  let paragraph;
  if (info.game_dir && info.game_dir_unusable) {
    heading = 'The game folder cannot be used';
    paragraph = esc(info.game_dir_unusable);
  } else if (info.game_dir) {
    heading = 'The game folder has moved';
    paragraph = '<span title="' + esc(info.game_dir) + '">' + esc(shownPath(info.game_dir)) + '</span> is not there any more.';
  } else if (forever.length >= 2) {
    paragraph = 'More than one VoD Ezuvove install is on this computer. Which one do you play?';
  } else if (forever.length === 1 || unusable.some((c) => c.game === 'forever')) {
    paragraph = '';
  } else {
    paragraph = 'No VoD Ezuvove install was found in the usual places.';
  }

  const useButtons = forever.map((c, i) => '<button type="button" class="use-candidate" data-index="' + i
    + '" title="Use this VoD Ezuvove install">Use ' + pathBreakingAtSlashes(c.path)
    + ' <small>(' + esc(gameLabel(c)) + ')</small></button>').join('');
  const locate = '<button type="button" id="locate-game"' + (forever.length ? ' class="ghost"' : '')
    + ' title="Choose the World of Warcraft folder (or its _classic_beta_ folder)">Locate game...</button>';
  const also = others.length
    ? '<p class="small muted">Also found, but not VoD Ezuvove: '
      + others.map((c) => esc(shownPath(c.path)) + ' (' + esc(gameLabel(c)) + ')').join('; ') + '.</p>'
    : '';
  // The stored folder's own reason is the paragraph already.
  const cannotUse = unusable.filter((c) => !(info.game_dir_unusable && c.path === info.game_dir))
    .map((c) => '<p class="unusable">' + esc(c.unusable) + '</p>').join('');
  bar.innerHTML = '<div class="warn" role="region" aria-labelledby="game-heading">'
    + '<h2 id="game-heading">' + heading + '</h2>'
    + '<p>' + paragraph + '</p>'
    + cannotUse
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

// The picker opens at the game folder while it is there; else where the core says the search places
// suggest (a place that holds a game, or the home folder).
function pickerStart() {
  const info = pageState.info || {};
  if (info.found && info.game_dir) return info.game_dir;
  return info.picker_dir || '/Applications';
}

async function pickFolder() {
  let picked;
  try {
    picked = await shell.pickFolder({ title: 'Locate VoD Ezuvove', defaultPath: pickerStart() });
  } catch (error) {
    showError(error);
    return;
  }
  if (Array.isArray(picked)) picked = picked[0];
  if (typeof picked === 'string' && picked !== '') await setFolder(picked, false);
}

export async function setFolder(path, forced) {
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
  await redrawPage().catch(() => {});
}

function renderBeta() {
  const bar = $('beta');
  const info = pageState.info;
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
    await redrawPage().catch(() => {});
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
    + '<textarea id="diag-text" rows="10" readonly aria-label="Diagnostics"></textarea>');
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
  const box = showNotice('info', '<h2>Clean up leftovers</h2>'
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
