// Kelvor's Mods window page. The page only asks and shows: every file, network and process action is a
// command of the application core, reached through the shell's frozen `kmShell` bridge.
//
// Every text that comes from a reply, a file name or the user reaches the markup only through `esc`, or is
// set as plain text. Addresses are opened, and images loaded, only when they are https addresses.
//
// This module starts the page: start, refresh and window events. Each view is a module of its own.

import { checkAppUpdate, onAppStateClick, onAppUpdateButton } from './app_update.js';
import { renderBugs } from './bug_bar.js';
import { renderCompanion } from './companion.js';
import { COMPANION_POLL, FOCUS_RECHECK, HELP_URL, PAGE_TEXTS, SUPPORT_URL, TIMED_RECHECK } from './constants.js';
import { renderGame, setPageRedraw } from './game_bar.js';
import { $, anyMenuOpen, hideNewestNotice, noticeShown, openUrl, shell } from './helpers.js';
import { renderMods } from './mod_list.js';
import { offerCrashReport, onFilesDropped, openProblemForm } from './report_forms.js';
import { pageState } from './state.js';

export async function refresh() {
  await renderGame();
  await renderMods(false);
  await renderBugs(true, true);
}

// The game folder is read again first: a folder that has gone since the start shows the panel that helps
// find it, and the cards drawn after it offer no install into it.
function onRefreshButton() {
  renderGame().catch(() => {})
    .then(() => renderMods(true))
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
  if (noticeShown()) hideNewestNotice();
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
    if (focusBugsAgain && !pageState.sendingBugs) renderBugsOnFocus();
  });
}

// The game folder's state on focus, one request at a time: the bars are redrawn only when it changed, and
// the answer tells whether the folder came or went, which the mod list must show at once.
let focusGameRunning = null;

function readGameOnFocus() {
  if (!focusGameRunning) {
    const before = pageState.info ? pageState.info.found : undefined;
    focusGameRunning = renderGame(true)
      .then(() => !!pageState.info && pageState.info.found !== before, () => false)
      .finally(() => { focusGameRunning = null; });
  }
  return focusGameRunning;
}

function onWindowFocus() {
  if (!pageState.sendingBugs) renderBugsOnFocus();
  const now = Date.now();
  const catalogDue = now - pageState.lastCheck > FOCUS_RECHECK;
  readGameOnFocus().then((folderChanged) => {
    if (!pageState.busy && (catalogDue || folderChanged) && !anyMenuOpen()) renderMods(false, true);
  });
  if (now - pageState.lastAppCheck > FOCUS_RECHECK) checkAppUpdate();
}

// A menu opens fully inside the window: above its "..." when there is no room under it above the footer,
// else scrolled into view.
function placeMenu(event) {
  const menu = event.target;
  if (!(menu instanceof HTMLDetailsElement) || !menu.classList.contains('more')) return;
  menu.classList.remove('up');
  if (!menu.open) return;
  const panel = menu.querySelector('.menu');
  const footer = document.querySelector('footer.bar');
  if (!panel) return;
  const floor = footer ? footer.getBoundingClientRect().top : window.innerHeight;
  const room = panel.getBoundingClientRect();
  if (room.bottom <= floor) return;
  const summary = menu.querySelector('summary').getBoundingClientRect();
  if (summary.top - (room.bottom - room.top) - 8 >= 0) menu.classList.add('up');
  else panel.scrollIntoView({ block: 'nearest' });
}

function onTimedRecheck() {
  if (!pageState.busy && !anyMenuOpen()) renderMods(false, true);
  checkAppUpdate();
}

function onCompanionPoll() {
  if (document.visibilityState !== 'visible' || pageState.busy) return;
  document.querySelectorAll('.companion[id^="comp-"]').forEach((block) => {
    renderCompanion(block.id.slice('comp-'.length));
  });
}

// The footer is one line high, or more when its links wrap (a large text, a narrow window): the page keeps
// room for it at its end, so nothing stays hidden under it.
function trackFooterHeight() {
  const bar = document.querySelector('footer.bar');
  const keepRoom = () => document.documentElement.style.setProperty('--bar-height', bar.offsetHeight + 'px');
  new ResizeObserver(keepRoom).observe(bar);
  keepRoom();
}

function footerLink(id, action) {
  $(id).addEventListener('click', (event) => {
    event.preventDefault();
    action();
  });
}

// The shell loaded the page again because its web process had ended: the page says so in a line of
// its own, which no message replaces.
function sayIfRestarted() {
  if (location.search !== '?restarted') return;
  const line = $('page-restarted');
  line.textContent = PAGE_TEXTS.pageRestarted;
  line.classList.remove('hidden');
}

function start() {
  sayIfRestarted();
  setPageRedraw(refresh);
  trackFooterHeight();
  $('refresh').addEventListener('click', onRefreshButton);
  document.addEventListener('keydown', onEscape);
  document.addEventListener('click', onAnyClick);
  // A details element's toggle does not bubble; it reaches the document on the way down.
  document.addEventListener('toggle', placeMenu, true);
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

start();
