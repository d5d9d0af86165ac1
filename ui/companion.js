// Companion block of a mod card.

import { PYTHON_DOWNLOADS_URL } from './constants.js';
import { call, errorText, esc, focusWasLost, openUrl, showError } from './helpers.js';
import { listOf, objectOr, textOf } from './view_helpers.js';

// The markup each block drew last; a block drawn anew with its card starts with none.
const companionDrawn = new WeakMap();
// The status each block drew last, which a Start draws as starting at once.
const companionShown = new WeakMap();
// By mod id, the page's own Start that is under way (a number per press): until its answer, every status
// is drawn as starting, so a status asked for just before the press never offers Start again.
const startsUnderWay = new Map();
let startPresses = 0;

function companionBlock(id) {
  return document.getElementById('comp-' + id);
}

function brainText(brain) {
  const b = objectOr(brain);
  const mode = b.mode == null ? 'off' : String(b.mode);
  const state = b.state == null ? 'off' : String(b.state);
  const model = b.model == null || b.model === '' ? 'model' : String(b.model);
  if (state === 'downloading') {
    const p = typeof b.progress === 'number' && Number.isFinite(b.progress) ? Math.min(100, Math.max(0, b.progress)) : 0;
    return 'downloading ' + p + '%';
  }
  if (mode === 'local' && state === 'ready') return 'on this computer, ' + model + ', ready';
  if (mode === 'local' && state === 'idle') return 'on this computer, ' + model + ', ready when needed';
  if (mode === 'local' && state === 'starting') return 'on this computer, ' + model + ', starting';
  if (mode === 'server') return b.ready === true ? 'my own server, ready' : 'my own server, waiting';
  if (state === 'error') return 'could not start' + (b.error ? ': ' + String(b.error) : '');
  return 'off';
}

function brainOn(brain) {
  const b = objectOr(brain);
  return b.mode === 'local' && b.state != null && b.state !== 'off';
}

// Start and Stop name their mod for screen readers: with several companions on the page, a bare "Stop"
// would not say which one it stops.
function companionStopHtml(name) {
  return '<button type="button" class="small ghost" data-comp="stop" title="Stop the companion app" aria-label="Stop the companion for '
    + esc(name) + '">Stop</button>';
}

function companionStateHtml(status, name) {
  if (status.restarting === true) return '<span class="pill warn">Restarting</span>' + companionStopHtml(name);
  // A start under way (the Python lookup, a download, the wait for its page) can be stopped, never started again.
  if (status.starting === true) return '<span class="pill warn">Starting...</span>' + companionStopHtml(name);
  if (status.running === true) {
    return '<span class="pill ok">Running</span>'
      + '<a href="#" class="comp-open" data-comp="open">Open companion window</a>'
      + (status.ours === true ? companionStopHtml(name) : '<span class="small muted">(started outside this app)</span>');
  }
  const python = status.python && typeof status.python === 'object' ? status.python : null;
  if (status.needs_python === true && !python) {
    return '<span class="pill bad">Needs Python</span>'
      + '<p class="small comp-python">' + esc(status.python_problem) + '</p>'
      + '<a href="#" class="comp-get-python" data-comp="python">Get Python</a>';
  }
  return '<span class="pill">Stopped</span>'
    + '<button type="button" class="small" data-comp="start" '
    + 'title="Start the companion app, which plans your route on this computer" aria-label="Start the companion for '
    + esc(name) + '">Start</button>'
    + (python ? '<span class="small muted">Python ' + esc(python.version) + '</span>' : '')
    + (status.port_taken_by
      ? '<p class="small muted comp-port">Its usual address is in use by ' + esc(status.port_taken_by)
        + ', so it will start on the next free port.</p>'
      : '');
}

function companionHtml(status, name) {
  let html = '<b>Companion</b>' + companionStateHtml(status, name);
  if (status.note) html += '<p class="small comp-note" role="status">' + esc(status.note) + '</p>';
  html += '<div class="brain"><span class="brain-text"><b>Kelvor\'s brain:</b> ' + esc(brainText(status.brain)) + '</span>'
    + '<label class="small"><input type="checkbox" class="brain-switch"' + (brainOn(status.brain) ? ' checked' : '')
    + (status.starting === true ? ' disabled' : '') + '> Let Kelvor think on this computer</label></div>';
  const exit = status.last_exit && typeof status.last_exit === 'object' ? status.last_exit : null;
  if (exit && exit.clean !== true) {
    if (!status.note) html += '<p class="small comp-note">Its last run ' + esc(exit.reason) + '.</p>';
    const tail = listOf(exit.tail).map(textOf);
    if (tail.length) {
      html += '<details class="comp-log"><summary>What it wrote last</summary><pre>' + esc(tail.join('\n')) + '</pre></details>';
    }
  }
  return html;
}

// Disabled controls and error texts are never remembered, so the next status always draws the block
// again and gives it working controls.
function forgetCompanion(block) {
  companionDrawn.delete(block);
}

function wireCompanion(id, block) {
  block.querySelectorAll('[data-comp="start"], [data-comp="stop"]').forEach((button) => {
    button.addEventListener('click', () => companionAction(id, button.dataset.comp, block));
  });
  const open = block.querySelector('[data-comp="open"]');
  if (open) {
    open.addEventListener('click', (event) => {
      event.preventDefault();
      call('open_companion_page', { id: id }).catch(showError);
    });
  }
  const python = block.querySelector('[data-comp="python"]');
  if (python) {
    python.addEventListener('click', (event) => {
      event.preventDefault();
      openUrl(PYTHON_DOWNLOADS_URL);
    });
  }
  const brain = block.querySelector('input.brain-switch');
  brain.addEventListener('change', () => companionBrain(id, brain.checked, block));
}

export async function renderCompanion(id, status, focusWas) {
  if (!companionBlock(id)) return;
  let reply = status;
  if (reply === undefined) {
    try {
      reply = await call('companion_status', { id: id });
    } catch (error) {
      // The list may have been drawn anew meanwhile: the live block is the one to fill.
      const block = companionBlock(id);
      if (!block) return;
      forgetCompanion(block);
      block.innerHTML = '<p class="muted">' + esc(errorText(error)) + '</p>';
      return;
    }
  }
  const block = companionBlock(id);
  if (!block) return;
  drawCompanion(id, block, startsUnderWay.has(id) ? { ...objectOr(reply), starting: true } : objectOr(reply), focusWas);
}

// The name of the block's control that has the focus, or null when the focus is elsewhere.
function focusedControl(block) {
  const active = document.activeElement;
  if (!active || !block.contains(active)) return null;
  if (active.classList.contains('brain-switch')) return 'brain';
  return active.dataset.comp || 'other';
}

// The control that stands where the focus was once the block is drawn anew: the same one, else the one
// that took its place (Stop for Start, Start for Stop), else the block's first control that can be used.
function focusAfterRedraw(block, was) {
  const swap = { start: 'stop', stop: 'start' };
  const same = was === 'brain' ? 'input.brain-switch' : '[data-comp="' + was + '"]';
  const next = [same, '[data-comp="' + swap[was] + '"]', 'button, a, input']
    .map((selector) => Array.from(block.querySelectorAll(selector)).find((el) => !el.disabled))
    .find((el) => el);
  if (next) next.focus();
}

// The focus stays on the control that stands where it was. `focusWas` names the control that had it when
// an action began: its button was disabled meanwhile, which may have lost the focus.
function drawCompanion(id, block, status, focusWas) {
  const heading = document.getElementById('mod-h-' + id);
  const markup = companionHtml(status, heading ? heading.textContent : '');
  companionShown.set(block, status);
  if (companionDrawn.get(block) === markup) return;
  const was = focusedControl(block) || (focusWasLost() ? focusWas || null : null);
  companionDrawn.set(block, markup);
  block.innerHTML = markup;
  wireCompanion(id, block);
  if (was) focusAfterRedraw(block, was);
}

async function companionCall(id, block, command, args, controls) {
  const was = focusedControl(block);
  forgetCompanion(block);
  block.querySelectorAll(controls).forEach((control) => { control.disabled = true; });
  let reply;
  try {
    reply = await call(command, args);
  } catch (error) {
    showError(error);
    await renderCompanion(id, undefined, was);
    return;
  }
  await renderCompanion(id, reply, was);
}

// Start draws the start under way at once, with its Stop; the answer, or a fresh status after a failure,
// draws what came of it. Stop ends a start under way too.
async function companionStart(id, block) {
  const press = ++startPresses;
  startsUnderWay.set(id, press);
  forgetCompanion(block);
  drawCompanion(id, block, { ...objectOr(companionShown.get(block)), starting: true });
  let reply;
  let failure = null;
  try {
    reply = await call('companion_start', { id: id });
  } catch (error) {
    failure = error;
  }
  // A later press, or a Stop, has taken over this start's drawing.
  if (startsUnderWay.get(id) !== press) return;
  startsUnderWay.delete(id);
  const live = companionBlock(id);
  if (!live) return;
  forgetCompanion(live);
  if (failure === null) {
    drawCompanion(id, live, objectOr(reply));
    return;
  }
  showError(failure);
  await renderCompanion(id);
}

function companionAction(id, act, block) {
  if (act === 'start') return companionStart(id, block);
  startsUnderWay.delete(id);
  return companionCall(id, block, 'companion_stop', { id: id }, 'button');
}

function companionBrain(id, enabled, block) {
  return companionCall(id, block, 'companion_set_brain', { id: id, enabled: enabled === true }, 'button, input');
}
