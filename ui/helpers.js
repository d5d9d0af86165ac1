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

export function hideNotice() {
  $('notice').classList.add('hidden');
}

// Shows the one message box with new content; returns the box so callers can wire what they put in it.
export function showNotice(kind, markup) {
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
