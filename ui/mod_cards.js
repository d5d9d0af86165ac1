// Mod cards: each mod's state, buttons and menu, and the mod actions behind them.

import { SITE } from './constants.js';
import {
  $, call, errorText, esc, focusMessage, focusWasLost, hideNotice, isWebLink, openUrl, plainError, scrollBehavior, shell,
  showNotice,
} from './helpers.js';
import { changelogHtml, historyHtml } from './release_notes.js';
import { pageState } from './state.js';

// Draws the mod list again after an action. The list sets it, as it is the module that draws these cards.
let redrawList = () => Promise.resolve();

export function setListRedraw(redraw) {
  redrawList = redraw;
}

function isInstalled(row) {
  return row.installed_version != null;
}

function channelPill(version, channel) {
  if (channel === 'beta') {
    return '<span class="pill rc" title="A beta build: new, not yet promoted to stable, may have bugs">Beta '
      + esc(version) + '</span>';
  }
  if (channel === 'stable') return '<span class="pill ok">Stable ' + esc(version) + '</span>';
  return '<span class="pill">' + esc(version) + '</span>';
}

function cardLetter(name) {
  const rest = String(name == null ? '' : name).replace(/^Kelvor's\s+/u, '');
  const first = Array.from(rest)[0];
  return first === undefined ? 'K' : first;
}

// The state of a card: status pill, primary button, note and the more-actions menu.
function cardState(row) {
  const name = String(row.name == null ? '' : row.name);
  const latest = row.latest && typeof row.latest === 'object' ? row.latest : null;
  const version = latest ? String(latest.version == null ? '' : latest.version) : '';
  const installed = isInstalled(row);
  const installedPill = installed ? channelPill(row.installed_version, row.installed_channel) : '';
  const state = { status: '', primary: null, note: '', menu: [] };

  if (!latest && String(row.latest_error == null ? '' : row.latest_error).includes('Turn on Beta')) {
    state.status = '<span class="pill rc">Beta only</span>';
    state.note = '<p class="small muted">' + esc(row.latest_error) + '</p>';
  } else if (!latest) {
    state.status = '<span class="pill bad">Download unavailable</span>';
    if (row.latest_error) state.note = '<p class="small muted">' + esc(row.latest_error) + '</p>';
  } else if (!installed) {
    state.status = channelPill(version, row.channel);
    state.primary = { act: 'install', label: 'Install', title: 'Download and install ' + version + ' into your AddOns folder',
      aria: 'Install ' + name + ' ' + version };
  } else if (row.update_available) {
    state.status = installedPill;
    state.primary = { act: 'install', label: 'Update to ' + version, highlight: true,
      title: 'Your settings are kept. /reload in game afterwards.', aria: 'Update ' + name + ' to ' + version };
    state.note = '<p class="small update-note">Update available: ' + (row.channel === 'beta' ? 'beta ' : '')
      + esc(version) + '</p>';
  } else if (row.installed_newer && !row.beta_on) {
    state.status = installedPill;
    state.primary = { act: 'install', label: 'Switch to stable ' + version, ghost: true,
      title: 'Install the stable release in place of the beta build' };
    state.note = '<p class="small muted">Stable is ' + esc(version) + '.</p>';
  } else if (row.installed_newer) {
    state.status = installedPill;
    state.note = '<p class="small muted">Newer than the published ' + esc(version) + '.</p>';
    state.menu.push({ act: 'install', label: 'Install ' + version + ' instead',
      title: 'Replace what is installed with ' + version });
  } else {
    state.status = installedPill;
    state.menu.push({ act: 'install', label: 'Reinstall', title: 'Download and install ' + version + ' again' });
  }

  if (row.backup_version && row.backup_is_uninstall !== true && installed) {
    state.menu.push({ act: 'rollback', label: 'Go back to ' + row.backup_version,
      title: 'Swap back to the version this one replaced' });
  }
  if (row.backup_is_uninstall === true && !installed) {
    const restore = { act: 'rollback',
      label: 'Restore ' + (row.backup_version ? row.backup_version : 'the removed copy'),
      title: 'Put back the copy the app saved before it last changed this mod' };
    // Beside an Install the removed copy stays on offer in the menu, as the uninstall question promised.
    if (state.primary) state.menu.push(restore);
    else state.primary = Object.assign({ ghost: true }, restore);
  }
  if (installed) {
    state.menu.push({ act: 'uninstall', label: 'Uninstall', danger: true,
      title: 'Remove this mod from AddOns. A backup is kept so you can restore it' });
  }
  if (isWebLink(row.homepage)) {
    state.menu.push({ act: 'website', label: 'Website', title: 'The mod\'s page on ' + SITE + ': features, changelog and help' });
  }
  return state;
}

function buttonHtml(entry, classes) {
  const cls = classes.concat(entry.ghost ? ['ghost'] : [], entry.highlight ? ['highlight'] : [],
    entry.danger ? ['danger'] : []);
  return '<button type="button"' + (cls.length ? ' class="' + cls.join(' ') + '"' : '')
    + ' data-act="' + entry.act + '" title="' + esc(entry.title) + '"'
    + (entry.aria ? ' aria-label="' + esc(entry.aria) + '"' : '') + '>' + esc(entry.label) + '</button>';
}

function whatsHtml(row) {
  const latest = row.latest && typeof row.latest === 'object' ? row.latest : null;
  if (!latest) return '';
  if (row.update_available === true && latest.release_json) {
    return '<details class="whats" data-lazy="1"><summary>What\'s new since ' + esc(row.installed_version)
      + '</summary><div class="whats-body"><p class="small muted">Loading...</p></div></details>';
  }
  return '<details class="whats"><summary>What\'s in ' + esc(latest.version)
    + (latest.date ? ' (' + esc(latest.date) + ')' : '') + '</summary>'
    + '<div class="whats-body">' + changelogHtml(latest.changelog) + '</div></details>';
}

function optionalHtml(row) {
  const parts = Array.isArray(row.optional) ? row.optional.filter(Array.isArray) : [];
  if (!isInstalled(row) || parts.length === 0) return '';
  return '<div class="optional"><b>Guides</b><span class="small muted">Pick the ones you want in the game.</span>'
    + parts.map((part, i) => '<label class="opt"><input type="checkbox" class="opt-box" data-index="' + i + '"'
      + (part[2] === true ? ' checked' : '') + '> <span class="opt-name">' + esc(part[1]) + '</span></label>').join('')
    + '</div>';
}

export function modCard(row) {
  const id = String(row.id == null ? '' : row.id);
  const name = String(row.name == null ? '' : row.name);
  const state = cardState(row);
  const icon = isWebLink(row.icon)
    ? '<img class="icon" alt="">'
    : '<div class="icon ph" aria-hidden="true">' + esc(cardLetter(name)) + '</div>';
  const menu = state.menu.length
    ? '<details class="more"><summary title="More actions" aria-label="More actions for ' + esc(name) + '">...</summary>'
      + '<div class="menu" role="group" aria-label="More actions for ' + esc(name) + '">'
      + state.menu.map((entry) => buttonHtml(entry, [])).join('') + '</div></details>'
    : '';
  const companion = row.has_companion === true && isInstalled(row)
    ? '<div class="companion" id="comp-' + esc(id) + '"><p class="muted">Checking the companion...</p></div>'
    : '';
  return '<article class="mod" data-id="' + esc(id) + '" aria-labelledby="mod-h-' + esc(id) + '">'
    + icon
    + '<div class="body">'
    + '<div class="title-row"><h2 id="mod-h-' + esc(id) + '">' + esc(name) + '</h2>'
    + (isInstalled(row) ? '<span class="pill badge-installed">Installed</span>' : '') + state.status + '</div>'
    + '<p class="desc">' + esc(row.description) + '</p>'
    + state.note
    + whatsHtml(row)
    + optionalHtml(row)
    + companion
    + '</div>'
    + '<div class="actions">' + (state.primary ? buttonHtml(state.primary, ['primary']) : '') + menu + '</div>'
    + '</article>';
}

export function wireCard(card, row) {
  const id = String(row.id);
  const name = String(row.name == null ? '' : row.name);

  const img = card.querySelector('img.icon');
  if (img) {
    img.addEventListener('error', () => {
      const placeholder = document.createElement('div');
      placeholder.className = 'icon ph';
      placeholder.setAttribute('aria-hidden', 'true');
      placeholder.textContent = cardLetter(name);
      img.replaceWith(placeholder);
    });
    img.src = row.icon;
  }

  card.querySelectorAll('button[data-act]').forEach((button) => {
    button.addEventListener('click', () => {
      const menu = button.closest('details.more');
      if (menu) menu.open = false;
      const what = button.dataset.act;
      if (what === 'website') openUrl(row.homepage);
      else act(id, what, name, card);
    });
  });

  const lazy = card.querySelector('details.whats[data-lazy]');
  if (lazy) {
    let asked = false;
    lazy.addEventListener('toggle', async () => {
      if (!lazy.open || asked) return;
      asked = true;
      const body = lazy.querySelector('.whats-body');
      try {
        body.innerHTML = historyHtml(await call('whats_new', { id: id }));
      } catch (error) {
        body.textContent = errorText(error);
      }
    });
  }

  const parts = Array.isArray(row.optional) ? row.optional.filter(Array.isArray) : [];
  card.querySelectorAll('input.opt-box').forEach((box) => {
    const part = parts[Number(box.dataset.index)];
    box.addEventListener('change', () => setOptional(id, part, box.checked));
  });
}

// The card is drawn anew after an action, which takes the focus with it: it goes to the action's message,
// or, when that was closed meanwhile (which leaves the focus on the mod list), to the card's new primary
// button (or its "..." without one). A focus the player moved elsewhere meanwhile stays where it is.
function focusAfterAction(id, box) {
  if (!focusWasLost() && document.activeElement !== $('mods')) return;
  if (focusMessage(box, true)) return;
  const card = Array.from(document.querySelectorAll('article.mod')).find((article) => article.dataset.id === id);
  const control = card && (card.querySelector('.actions > button.primary')
    || card.querySelector('.actions button, .actions summary'));
  if (control) control.focus();
}

async function setOptional(id, part, on) {
  document.querySelectorAll('input.opt-box').forEach((box) => { box.disabled = true; });
  const label = String(part[1] == null ? '' : part[1]);
  let box;
  try {
    const reply = await call('set_optional', { id: id, folder: String(part[0]), on: on });
    const reload = on && reply != null && reply.outcome && reply.outcome.restart_needed === false;
    box = showNotice('ok', '<p><b>' + esc(label) + (on ? ' installed.' : ' removed.') + '</b> '
      + (reload ? 'Type /reload in game.' : 'Restart the game to see the change.') + '</p>');
  } catch (error) {
    box = showNotice('error', plainError(error));
  }
  await redrawList();
  focusAfterAction(id, box);
}

const ACT_COMMANDS = { install: 'install_mod', uninstall: 'uninstall_mod', rollback: 'rollback_mod' };
const ACT_LABELS = { install: 'Downloading and checking', uninstall: 'Removing', rollback: 'Swapping versions' };

function doneLine(what, name, outcome) {
  const advice = outcome.restart_needed ? 'Restart the game to load it.' : 'Type /reload in game.';
  const newVersion = outcome.new_version == null ? '' : String(outcome.new_version);
  if (what === 'uninstall') return name + ' removed. Your saved data was not touched. Restart the game.';
  if (what === 'rollback') return name + ' is back on ' + (newVersion || 'the earlier version') + '. ' + advice;
  if (outcome.old_version && outcome.old_version !== outcome.new_version) {
    return name + ' updated to ' + newVersion + '. ' + advice;
  }
  return name + ' ' + newVersion + ' installed. ' + advice;
}

export async function act(id, what, name, card) {
  if (pageState.busy || !Object.prototype.hasOwnProperty.call(ACT_COMMANDS, what)) return;
  if (what === 'uninstall') {
    let yes;
    try {
      yes = await shell.ask('Remove ' + name + ' from the game? Your settings and saved data stay. '
        + 'You can restore it from here afterwards.',
      { title: 'Uninstall', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'Keep it' });
    } catch (error) {
      yes = false;
    }
    // Another action may have started while the question was open.
    if (yes !== true || pageState.busy) return;
  }
  pageState.busy = true;
  if (card) card.querySelectorAll('button').forEach((button) => { button.disabled = true; });
  showNotice('info', '<p>' + ACT_LABELS[what] + ': ' + esc(name) + '...</p>');
  let box;
  try {
    const reply = await call(ACT_COMMANDS[what], { id: id });
    const outcome = reply && reply.outcome && typeof reply.outcome === 'object' ? reply.outcome : {};
    box = showNotice('ok', '<p class="done-line"><b>' + esc(doneLine(what, name, outcome)) + '</b></p>'
      + (reply && reply.note ? '<p class="small">' + esc(reply.note) + '</p>' : '')
      + (what === 'install' && reply && reply.changelog
        ? '<details class="whats"><summary>What\'s new</summary>' + changelogHtml(reply.changelog, 2) + '</details>'
        : '')
      + '<div class="row"><button type="button" id="back-to-mods">Back to my mods</button></div>');
    const shown = box;
    box.querySelector('#back-to-mods').addEventListener('click', () => {
      hideNotice(shown);
      window.scrollTo({ top: 0, behavior: scrollBehavior() });
      $('mods').focus();
    });
  } catch (error) {
    box = showNotice('error', '<p><b>' + esc(name) + ':</b></p>' + plainError(error));
  }
  pageState.busy = false;
  await redrawList();
  focusAfterAction(id, box);
}
