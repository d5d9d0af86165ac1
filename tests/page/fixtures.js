// Reply fixtures for the fake bridge, shaped like the core's replies.
'use strict';

function candidate(overrides = {}) {
  return {
    path: '/games/World of Warcraft/_classic_beta_', game: 'forever', confirmed: true,
    product: 'wow_classic_beta', version: '1.15.7.61582', interface: 11507, ...overrides,
  };
}

function gameInfo(overrides = {}) {
  const dir = '/games/World of Warcraft/_classic_beta_';
  return {
    game_dir: dir, addons_dir: dir + '/Interface/AddOns', found: true, candidates: [candidate()],
    current: candidate(), catalog_url: 'https://kelvorsmods.com/catalog.json', app_version: '0.1.23',
    beta: false, auto_send_bugs: false, notify_updates: true, picker_dir: '/home/player', game_dir_unusable: null,
    first_start: false, home_dir: '/home/player', ...overrides,
  };
}

function latest(version, overrides = {}) {
  return {
    version, date: '2025-03-01', url: `https://kelvorsmods.com/d/${version}.zip`, sha256: 'ab'.repeat(32),
    changelog: 'New:\n- First release', release_json: null, ...overrides,
  };
}

// A mod that is installed and current on stable.
function row(overrides = {}) {
  return {
    id: 'quorral', name: "Kelvor's Quorral", description: 'Routes and guides.', icon: null, homepage: null,
    folders: ['KelvorQuorral'], installed_version: '1.2.0', latest: latest('1.2.0'), latest_error: null,
    update_available: false, channel: 'stable', beta_on: false, installed_newer: false, installed_channel: 'stable',
    optional: [], backup_version: null, backup_is_uninstall: false, has_companion: false, ...overrides,
  };
}

function catalog(mods = [row()], overrides = {}) {
  return { mods, skipped: [], coming_soon: null, offline: null, cached_at: null, ...overrides };
}

// Replies of a healthy start; the later views' commands are refused the way the real app refuses them today.
function replies(overrides = {}) {
  return {
    game_info: { value: gameInfo() },
    load_catalog: { value: catalog() },
    update_alerts: { value: 0 },
    ...overrides,
  };
}

// A companion that is installed and stopped, with Python found and the brain off.
function companionStatus(overrides = {}) {
  return {
    python: { path: '/usr/bin/python3', version: '3.12.4' }, python_problem: null, installed_version: '0.4.0',
    available_version: '0.4.0', running: false, ours: false, page: 'http://127.0.0.1:8765/', port_taken_by: null,
    needs_python: false, last_exit: null, note: null, restarting: false, starting: false,
    brain: { mode: 'off', state: 'off', progress: null, model: null, ready: false, error: null }, ...overrides,
  };
}

function bugReport(overrides = {}) {
  return { id: 'r1', text: 'The arrow points the wrong way.', category: null, at: 1741600000, test: false, ...overrides };
}

function bugMod(reports = [bugReport()], overrides = {}) {
  return { id: 'quorral', name: "Kelvor's Quorral", version: '1.2.0', reports, problems: [], ...overrides };
}

function bugQueue(mods = [bugMod()], overrides = {}) {
  return { game_running: false, auto_send: false, mods, ...overrides };
}

function sendResult(overrides = {}) {
  return { sent: 0, issues: [], errors: [], ...overrides };
}

module.exports = {
  candidate, gameInfo, latest, row, catalog, replies, companionStatus, bugReport, bugMod, bugQueue, sendResult,
};
