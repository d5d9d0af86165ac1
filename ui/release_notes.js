// Release notes: the changelog and version history markup of the cards.

import { esc } from './helpers.js';

function inlineMarkup(text) {
  return esc(text)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>');
}

// The notes' small headings come one level under the heading of what holds them: a card's name (h2), or,
// in the message box, the page's own heading.
export function changelogHtml(text, headingLevel = 3) {
  const open = '<h' + headingLevel + ' class="note-head">';
  const close = '</h' + headingLevel + '>';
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
    if (hashes) html += open + inlineMarkup(hashes[1]) + close;
    else if (label) html += open + inlineMarkup(label[1]) + close;
    else html += '<p>' + inlineMarkup(line) + '</p>';
  }
  if (inList) html += '</ul>';
  return html || none;
}

export function historyHtml(list) {
  if (!Array.isArray(list) || list.length === 0) return '<p class="small muted">No notes for these versions.</p>';
  const section = (title, items) => (Array.isArray(items) && items.length
    ? '<h3 class="note-head">' + title + '</h3><ul>' + items.map((item) => '<li>' + inlineMarkup(item) + '</li>').join('') + '</ul>'
    : '');
  return list.filter((entry) => entry && typeof entry === 'object').map((entry) => '<div class="wn-entry">'
    + '<b>' + esc(entry.version) + '</b>'
    + (entry.date ? ' <span class="small muted">' + esc(entry.date) + '</span>' : '')
    + section('New', entry.new) + section('Improved', entry.improved) + section('Fixed', entry.fixed)
    + '</div>').join('');
}
