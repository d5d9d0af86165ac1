// Problem and crash report forms.

import { BUG_PAGE_URL, SITE } from './constants.js';
import {
  $, call, errorText, esc, focusMessage, hideNotice, isWebLink, openUrl, plainError, shell, showNotice,
} from './helpers.js';
import { issueLink, listOf, objectOr, textOf, wireIssueLinks } from './view_helpers.js';

// The screenshots held by the problem form, and the form's add function (kept after the form closes; it
// checks that its form is still in the page).
export let reportShots = [];
let addReportShots = null;
// What the player put in the problem form, kept as a draft until the report is filed: a form closed, or
// taken from the box, comes back with its words and screenshots when it opens again.
let reportDraft = null;
// The crash offer not yet answered ("Not now" or a sent report), with the note typed into it: put away
// unanswered (closed, Escape, or taken from the box by another message), it comes back from the problem
// form with its note, as the problem form's draft does. The core keeps the crash meanwhile.
let unansweredCrash = null;
let crashNote = '';

const SHOTS_EMPTY = 'or drop a PNG or JPEG on this window (up to 2)';
// The system the report names: the page runs on the computer whose system the core sends.
const SYSTEM_NAMED = /^Linux/.test(navigator.platform) ? 'Linux' : 'macOS or Windows';
const REPORT_PRIVACY = 'It may become a public issue. It includes your words, the app and mod versions, your '
  + SYSTEM_NAMED + ' version, and any error messages you chose to include; never your account or character name.';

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

export async function openProblemForm() {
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
  // The form takes the message box, so an unanswered crash offer is put away by it if it was not already.
  const crashPutAway = unansweredCrash !== null;
  const box = showNotice('info', '<h2>Report a problem</h2>'
    + (crashPutAway ? '<div class="row"><span class="small">The crash report from last time is not sent yet.</span>'
      + '<button type="button" class="small ghost" id="rp-crash">Back to the crash report</button></div>' : '')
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
    + '<a href="#" id="rp-bug">' + esc(SITE) + '/bug</a></p>', { keep: true, replacesForm: true, opener: 'report-app' });

  const target = box.querySelector('#rp-target');
  const text = box.querySelector('#rp-text');
  const line = box.querySelector('#rp-shots');
  const errorsRow = box.querySelector('#rp-errors-row');
  const send = box.querySelector('#rp-send');
  const errLine = box.querySelector('#rp-err');

  const testBox = box.querySelector('#rp-test');
  const errorsBox = box.querySelector('#rp-errors');
  if (reportDraft) {
    if (Array.from(target.options).some((option) => option.value === reportDraft.target)) target.value = reportDraft.target;
    text.value = reportDraft.text;
    testBox.checked = reportDraft.test;
    errorsBox.checked = reportDraft.includeErrors;
  } else {
    reportShots = [];
  }
  const keepDraft = () => {
    reportDraft = { target: target.value, text: text.value, test: testBox.checked, includeErrors: errorsBox.checked };
  };
  keepDraft();
  box.addEventListener('input', keepDraft);
  box.addEventListener('change', keepDraft);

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

  if (crashPutAway) box.querySelector('#rp-crash').addEventListener('click', () => showCrashOffer(true));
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
        test: testBox.checked,
        includeErrors: chosen !== 'app' && errorsBox.checked,
        screenshots: reportShots.slice(),
      }));
      reportDraft = null;
      reportShots = [];
      const issues = listOf(result.issues);
      const done = showNotice('ok', '<p><b>Thanks, it is filed</b>' + filedAddition(textOf(issues[0])) + '.</p>'
        + listOf(result.errors).map((e) => '<p class="small">' + esc(e) + '</p>').join(''), { replacesForm: true });
      wireIssueLinks(done);
      // The form, and the Send button with the focus, made way for the result: the focus goes to it.
      focusMessage(done);
    } catch (error) {
      send.disabled = false;
      errLine.textContent = errorText(error);
    }
  });
  text.focus();
  text.setSelectionRange(text.value.length, text.value.length);
}

export function onFilesDropped(event) {
  if (!addReportShots || !$('rp-shots')) return;
  addReportShots(event && Array.isArray(event.paths) ? event.paths : []);
}

// While the crash offer holds the message box, the result of a bug send waits until the offer is
// answered or closed instead of replacing it: an offer replaced unanswered would be lost.
let waitingNotice = null;

function crashOfferShown() {
  return document.getElementById('cr-send') !== null && !$('notice').classList.contains('hidden');
}

// Shows the message now and returns its box, or keeps it (the latest one) for the end of the crash
// offer and returns null. `wire` gets the box once the message is in it.
export function showNoticeKeepingCrashOffer(kind, markup, wire) {
  if (crashOfferShown()) {
    waitingNotice = { kind, markup, wire };
    return null;
  }
  const box = showNotice(kind, markup);
  if (wire) wire(box);
  return box;
}

export function showErrorKeepingCrashOffer(error) {
  return showNoticeKeepingCrashOffer('error', plainError(error));
}

// Shows the waiting message, after `before` when given, and returns its box; null when none waits.
function showWaitingNotice(before) {
  const waiting = waitingNotice;
  waitingNotice = null;
  if (!waiting) return null;
  const box = showNotice(waiting.kind, (before || '') + waiting.markup);
  if (waiting.wire) waiting.wire(box);
  return box;
}

export async function offerCrashReport() {
  let targets;
  try {
    targets = objectOr(await call('report_targets'));
  } catch (error) {
    return;
  }
  const crash = targets.last_crash && typeof targets.last_crash === 'object' ? targets.last_crash : null;
  if (!crash) return;
  unansweredCrash = crash;
  crashNote = '';
  showCrashOffer(false);
}

function crashAnswered() {
  unansweredCrash = null;
  crashNote = '';
}

// `again`: the player asked for it from the problem form, which it replaces, and its note takes the focus.
function showCrashOffer(again) {
  const crash = unansweredCrash;
  if (!crash) return;
  const box = showNotice('error', '<h2>Kelvor\'s Mods closed unexpectedly last time.</h2>'
    + '<p>Send a report so it can be fixed? Nothing personal is included.</p>'
    + '<details><summary>What would be sent</summary><pre class="small">' + esc(crash.details) + '</pre></details>'
    + '<textarea id="cr-text" rows="2" placeholder="What were you doing? (optional)"></textarea>'
    + '<div class="row"><button type="button" class="ghost" id="cr-no">Not now</button>'
    + '<button type="button" id="cr-send">Send report</button></div>'
    + '<p class="err-line" id="cr-err"></p>', { replacesForm: again });
  const text = box.querySelector('#cr-text');
  const no = box.querySelector('#cr-no');
  const send = box.querySelector('#cr-send');
  text.value = crashNote;
  text.addEventListener('input', () => { crashNote = text.value; });
  // Closed unanswered (its "x" or Escape): the core keeps the crash, so it is offered again at the next
  // start, and the problem form leads back to it until then.
  box.querySelector('.close').addEventListener('click', () => showWaitingNotice());
  no.addEventListener('click', async () => {
    crashAnswered();
    await call('dismiss_crash').catch(() => {});
    // Another message may have taken the box meanwhile; only the offer itself is hidden.
    if (no.isConnected) {
      hideNotice(box);
      showWaitingNotice();
    }
  });
  send.addEventListener('click', async () => {
    send.disabled = true;
    try {
      await call('report_crash', { text: text.value, test: false });
      crashAnswered();
      const thanks = '<p><b>Thanks, the crash report is sent.</b></p>';
      const done = showWaitingNotice(thanks) || showNotice('ok', thanks);
      focusMessage(done);
    } catch (error) {
      send.disabled = false;
      box.querySelector('#cr-err').textContent = errorText(error);
    }
  });
  if (again) {
    text.focus();
    text.setSelectionRange(text.value.length, text.value.length);
  }
}
