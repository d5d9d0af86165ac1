// Application update and footer.

import { PAGE_TEXTS } from './constants.js';
import { $, call, errorText, shell, showError } from './helpers.js';
import { pageState } from './state.js';
import { cutText, listOf, textOf } from './view_helpers.js';

// What a click on the header button and on the footer's update state do now (none while no update is
// offered and no check failed).
let appUpdateClick = null;
let appStateClick = null;
let appInstalling = false;

export function onAppUpdateButton() {
  if (appUpdateClick) appUpdateClick();
}

export function onAppStateClick(event) {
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

export async function checkAppUpdate() {
  pageState.lastAppCheck = Date.now();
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
  // After a try whose new build was rolled back (or closed before its page was up), the footer says so
  // in the update's place; the offer stays for a deliberate new try.
  const lastTry = reply.last_try && typeof reply.last_try === 'object' ? reply.last_try : null;
  if (lastTry) {
    // The footer may cut the sentence short: the tooltip holds it whole, with the reason.
    const message = textOf(lastTry.message);
    const why = textOf(lastTry.reason);
    showAppState('warn-text', message, message + (why ? ' (' + why + ')' : '') + '\nClick to try the update again.',
      () => button.click());
  } else {
    showAppState('link', offered, '', () => button.click());
  }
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
