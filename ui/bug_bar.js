// Bug report bar.

import { $, call, esc, focusMessage, isWebLink } from './helpers.js';
import { showErrorKeepingCrashOffer, showNoticeKeepingCrashOffer } from './report_forms.js';
import { pageState } from './state.js';
import { cutText, issueLink, listOf, objectOr, textOf, wireIssueLinks } from './view_helpers.js';

// The JSON text of the status drawn last.
let lastBugsKey = '';

const BUGS_SENT_NOTE = 'Each report goes to Kelvor\'s Mods and may become a public issue: your words, the mod version, '
  + 'where you were (zone and map position), your level, class and race, the guide step, and the mod\'s own error '
  + 'messages. Your character name only if you ticked "Include my character name" in game. Never your account name.';

// The bar's line when nothing waits, so it never shows as an empty box with a switch at its far end.
const NO_BUG_REPORTS = 'No bug reports waiting.';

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
  if (total === 0 && problems.length === 0) {
    return '<div class="bugs-head"><span class="small muted">' + NO_BUG_REPORTS + '</span>' + autoSwitch + '</div>';
  }
  const sendButton = pageState.sendingBugs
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

export async function renderBugs(allowAuto, force) {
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

export async function sendBugs() {
  if (pageState.sendingBugs) return;
  pageState.sendingBugs = true;
  const button = $('send-bugs');
  if (button) {
    button.disabled = true;
    button.textContent = 'Sending...';
  }
  let box;
  try {
    const message = sendResultHtml(objectOr(await call('send_bugs', { id: null })));
    // An automatic send can end while the crash offer is shown at start: the offer stays.
    box = showNoticeKeepingCrashOffer(message.kind, message.html, wireIssueLinks);
  } catch (error) {
    box = showErrorKeepingCrashOffer(error);
  }
  pageState.sendingBugs = false;
  await renderBugs(false, true);
  // The redrawn bar took the pressed "Send" with the focus: the focus goes to the result. A focus the
  // player has elsewhere (an automatic send) stays there.
  if (box) focusMessage(box);
}
