// Shared helpers: the bridge, the one message box, plain failure texts and opening addresses.

import { PAGE_TEXTS, PLAIN_ERRORS } from './constants.js';

export const shell = window.kmShell;

export function $(id) {
  return document.getElementById(id);
}

export function call(name, args) {
  return Promise.resolve().then(() => shell.call(name, args || {}));
}

export function errorText(error) {
  if (error == null) return '';
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function esc(value) {
  return (value == null ? '' : String(value))
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function isWebLink(text) {
  return typeof text === 'string' && text.startsWith('https://');
}

function prefersReducedMotion() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function scrollBehavior() {
  return prefersReducedMotion() ? 'auto' : 'smooth';
}

// The box beside the message box: it holds the messages that come while the player fills in a form there,
// so a result nobody asked for never takes the place of typed words. Made with the first such form, before
// any message goes into it, so screen readers know it as a live region by then.
function asideBox() {
  let aside = $('notice-aside');
  if (!aside) {
    aside = document.createElement('section');
    aside.id = 'notice-aside';
    aside.className = 'notice hidden';
    aside.setAttribute('role', 'status');
    aside.setAttribute('aria-live', 'polite');
    $('notice').after(aside);
  }
  return aside;
}

function isShown(box) {
  return !!box && !box.classList.contains('hidden');
}

// A form the player is filling in (shown with `keep`) holds the message box until it is closed or sent.
function holdsForm(box) {
  return isShown(box) && box.dataset.keep === 'form';
}

function isVisible(el) {
  return !!el && el.getClientRects().length > 0;
}

// Where the focus goes when a message it was in is hidden: the control that opened it, when the window
// still shows that one, else the mod list. A focus elsewhere stays where it is.
function returnFocus(box) {
  const active = document.activeElement;
  if (!active || !box.contains(active)) return;
  const opener = box.dataset.opener ? $(box.dataset.opener) : null;
  (isVisible(opener) ? opener : $('mods')).focus();
}

function hideBox(box) {
  if (!isShown(box)) return;
  box.classList.add('hidden');
  returnFocus(box);
}

// Hides one box, or, without one, the message box and the box beside it.
export function hideNotice(box) {
  if (box) {
    hideBox(box);
    return;
  }
  const aside = $('notice-aside');
  if (aside) hideBox(aside);
  hideBox($('notice'));
}

// Escape hides the newest message first: the one beside a form, then the box itself. It does what the
// message's close button does, so a message that keeps something for its close (the crash offer) keeps
// it for Escape too.
export function hideNewestNotice() {
  const aside = $('notice-aside');
  const box = isShown(aside) ? aside : $('notice');
  const close = isShown(box) ? box.querySelector(':scope > .close') : null;
  if (close) close.click();
  else hideBox(box);
}

export function noticeShown() {
  return isShown($('notice')) || isShown($('notice-aside'));
}

// Shows a message and returns the box it went to, so callers can wire what they put in it. There is one
// message box; only while it holds a form being filled in do other messages go to the box beside it.
// Options: `keep` marks the message as such a form; `replacesForm` is for the form's own outcome (and a
// form opened again), which takes the box; `opener` is the id of the control that gets the focus back
// when the message is hidden.
export function showNotice(kind, markup, options = {}) {
  const main = $('notice');
  if (options.keep === true) asideBox();
  const beside = options.replacesForm !== true && options.keep !== true && holdsForm(main);
  const box = beside ? asideBox() : main;
  if (!beside && options.replacesForm !== true && $('notice-aside')) $('notice-aside').classList.add('hidden');
  box.className = 'notice ' + kind;
  // An error interrupts what a screen reader is saying; other messages wait their turn.
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  box.setAttribute('aria-live', kind === 'error' ? 'assertive' : 'polite');
  if (options.keep === true) box.dataset.keep = 'form';
  else delete box.dataset.keep;
  if (options.opener) box.dataset.opener = options.opener;
  else delete box.dataset.opener;
  box.innerHTML = '<button type="button" class="close" aria-label="Close this message">x</button>' + markup;
  box.querySelector('.close').addEventListener('click', () => hideNotice(box));
  box.scrollIntoView({ behavior: scrollBehavior(), block: 'nearest' });
  return box;
}

// After an action the focus goes to its message, when the message is still shown and the focus was lost
// with the redrawn card: the message's first line is read out, and its own buttons come next on Tab.
// Returns whether it did; `checked` says the caller has already looked at where the focus is.
export function focusMessage(box, checked) {
  if (!isShown(box) || (checked !== true && !focusWasLost())) return false;
  const first = box.querySelector('.close + *');
  if (!first) return false;
  first.setAttribute('tabindex', '-1');
  first.focus();
  return true;
}

export function focusWasLost() {
  const active = document.activeElement;
  return !active || active === document.body || !active.isConnected;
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

export function plainError(error) {
  const raw = errorText(error);
  const row = plainErrorRow(raw);
  if (!row) return '<p>' + esc(raw) + '</p>';
  return '<p><b>' + esc(row.text) + '</b></p><p class="small muted">' + esc(raw) + '</p>';
}

export function showError(error) {
  showNotice('error', plainError(error));
}

export function openUrl(address) {
  if (!address) return;
  if (!isWebLink(address)) {
    showNotice('error', '<p>' + esc(PAGE_TEXTS.notWebLink + address) + '</p>');
    return;
  }
  Promise.resolve()
    .then(() => shell.openUrl(address))
    .catch((error) => showNotice('error', '<p>' + esc(errorText(error)) + '</p>'));
}

export function anyMenuOpen() {
  return document.querySelector('details.more[open]') !== null;
}
