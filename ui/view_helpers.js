// Shared by the companion block, the bug bar, the report forms and the update footer.

import { CODE_HOST } from './constants.js';
import { esc, openUrl } from './helpers.js';

// The first `max` characters (code points, so no character is split in half) and "..." when longer.
export function cutText(text, max) {
  const chars = Array.from(text == null ? '' : String(text));
  return chars.length > max ? chars.slice(0, max).join('') + '...' : chars.join('');
}

export function textOf(value) {
  return value == null ? '' : String(value);
}

export function listOf(value) {
  return Array.isArray(value) ? value : [];
}

export function objectOr(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

// An issue address on the code-hosting site, shown without its scheme and host.
function shortIssue(address) {
  const prefix = 'https://' + CODE_HOST + '/';
  return address.startsWith(prefix) ? address.slice(prefix.length) : address;
}

export function issueLink(address) {
  return '<a href="#" class="issue-link" data-url="' + esc(address) + '">' + esc(shortIssue(address)) + '</a>';
}

export function wireIssueLinks(box) {
  box.querySelectorAll('a.issue-link').forEach((link) => {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      openUrl(link.dataset.url);
    });
  });
}
