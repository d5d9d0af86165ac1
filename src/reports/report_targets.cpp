/*
 * Gathers the game state, the installed mods and the last crash into one JSON answer, taking the
 * catalog lock and the crash lock one after the other, never together.
 */
#include "reports/report_targets.h"

#include <mutex>

#include "catalog/catalog_state.h"
#include "catalog/records.h"
#include "core/app_state.h"
#include "game/game_folder.h"
#include "reports/report_game_check.h"

namespace km {

ordered_json report_targets(AppState& state, CatalogState& catalog, const ProcessLister& lister) {
  const Result<bool> running = report_game_running(state, lister);
  const bool game_running = !running.ok() || *running;

  // An explicit array, so that having no mods gives [] and not null.
  ordered_json mods = ordered_json::array();
  if (auto paths = require_game_dir(state); paths.ok()) {
    // The catalog stays locked while the TOC files are read, so the list matches one catalog.
    std::lock_guard lock(catalog.entries_mutex);
    for (const CatalogEntry& entry : catalog.entries) {
      // A mod without an installed version is left out of the list.
      if (auto version = catalog.installed_state->installed_version(paths->addons_dir, entry.m))
        mods.push_back(ordered_json::array({entry.m.id, entry.m.name, *version}));
    }
  }

  std::optional<LastCrash> crash;
  {
    // The crash is copied under its lock and turned into JSON after the lock is released.
    std::lock_guard lock(state.last_crash_mutex);
    crash = state.last_crash;
  }
  ordered_json last_crash = nullptr;
  if (crash) last_crash = ordered_json{{"kind", crash->kind}, {"details", crash->details}};

  ordered_json answer;
  answer["mods"] = std::move(mods);
  answer["game_running"] = game_running;
  answer["last_crash"] = std::move(last_crash);
  return answer;
}

// The arguments are ignored; a default lister is used.
Result<ordered_json> report_targets_command(AppState& state, CatalogState& catalog, const json&) {
  return report_targets(state, catalog, ProcessLister{});
}

}  // namespace km
