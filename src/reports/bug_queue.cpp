/*
 * Builds the queue of waiting reports in one pass and turns it into JSON for the page. The
 * collection first settles whether the game runs and where its folders are, and a failed step ends
 * it before a report file is opened. It then works on a copy of the catalog entries: each
 * installed mod's source is looked up, its files are read into a ModBugs, and the ids already sent
 * are taken out. The JSON functions only reshape the finished queue, so they need neither locks
 * nor files.
 */
#include "reports/bug_queue.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "catalog/catalog_state.h"
#include "catalog/records.h"
#include "core/app_state.h"
#include "core/executor.h"
#include "core/settings.h"
#include "core/text.h"
#include "game/game_folder.h"
#include "game/game_paths.h"
#include "reports/bug_sources.h"
#include "reports/reports_texts.h"

namespace km {
namespace fs = std::filesystem;
namespace texts = reports_texts;

Result<BugQueue> collect_bug_queue(AppState& state, CatalogState& catalog, const ProcessLister& lister) {
  BugQueue queue;
  // Taken before the early returns below, so that a queue without mods still carries the setting.
  queue.auto_send = settings_snapshot(state).auto_send_bugs;

  if (!state.executor) return err(std::string(texts::kGameCheckEnded));
  try {
    queue.game_running = game_running_task(*state.executor, lister);
  } catch (const std::exception&) {
    // The check's task itself failed (the pool could not take it, or it ended without an answer).
    return err(std::string(texts::kGameCheckEnded));
  }
  // Never read the game's files while it may be writing them.
  if (queue.game_running) return queue;

  auto paths = require_game_dir(state);
  if (!paths.ok()) return queue;  // no usable game folder: nothing to collect, and no error
  // Two steps up from the AddOns folder: X/Interface/AddOns gives X/Interface, then X, the folder
  // under which the account files are looked for.
  const std::optional<fs::path> interface_dir = game_paths::parent_of(paths->addons_dir);
  const std::optional<fs::path> flavor_dir = interface_dir ? game_paths::parent_of(*interface_dir) : std::nullopt;
  if (!flavor_dir) return err(std::string(texts::kNoGameFolder));

  std::vector<CatalogMod> mods;
  {
    // The lock lasts only for the copy. The file reads below can take long and must not hold up
    // other users of the entries.
    std::lock_guard lock(catalog.entries_mutex);
    mods.reserve(catalog.entries.size());
    for (const CatalogEntry& entry : catalog.entries) mods.push_back(entry.m);
  }

  for (const CatalogMod& mod : mods) {
    std::optional<std::string> version = catalog.installed_state->installed_version(paths->addons_dir, mod);
    if (!version) continue;
    const std::optional<BugSource> source = bug_source_for(mod);
    if (!source) continue;

    ModBugs bugs{mod.id.str(), mod.name, std::move(version), {}, {}};
    // A source whose names fail the check becomes a problem line, and no path is built from its
    // file name.
    if (!bug_source_is_safe(*source)) {
      bugs.problems.push_back(texts::unsafe_bug_file(source->file));
    } else {
      read_bug_files(saved_variables_files(*flavor_dir, source->file), source->var, bugs);
    }
    // Filtering comes after the reading, and erase_if keeps the order of what stays, so the
    // reports remain sorted by time. An id must match exactly to count as sent.
    const std::set<std::string> sent = sent_report_ids(state.data_dir, *source);
    std::erase_if(bugs.reports, [&](const BugReport& report) { return sent.count(report.id) > 0; });
    // A mod whose reports were all sent and whose files read well is left out entirely.
    if (!bugs.reports.empty() || !bugs.problems.empty()) queue.mods.push_back(std::move(bugs));
  }
  return queue;
}

Result<BugQueue> collect_bug_queue(AppState& state, CatalogState& catalog) {
  return collect_bug_queue(state, catalog, ProcessLister{});
}

// ordered_json keeps keys in the order they are added, so the order of these assignments is the
// order the page sees.
ordered_json bug_report_to_json(const BugReport& report) {
  ordered_json out = ordered_json::object();
  out["id"] = report.id;
  out["text"] = report.text;
  out["category"] = value_or_null(report.category);
  out["at"] = value_or_null(report.at);
  out["test"] = report.test;
  return out;
}

ordered_json bug_queue_to_json(const BugQueue& queue) {
  ordered_json mods = ordered_json::array();
  for (const ModBugs& mod : queue.mods) {
    ordered_json reports = ordered_json::array();
    for (const BugReport& report : mod.reports) reports.push_back(bug_report_to_json(report));
    ordered_json entry = ordered_json::object();
    entry["id"] = mod.id;
    entry["name"] = mod.name;
    entry["version"] = value_or_null(mod.version);
    entry["reports"] = std::move(reports);
    entry["problems"] = mod.problems;
    mods.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["game_running"] = queue.game_running;
  out["auto_send"] = queue.auto_send;
  out["mods"] = std::move(mods);
  return out;
}

Result<ordered_json> bug_status_reply(AppState& state, CatalogState& catalog, const ProcessLister& lister) {
  // A failed collection returns its error from here, so no partial queue is converted.
  KM_ASSIGN(const BugQueue queue, collect_bug_queue(state, catalog, lister));
  return bug_queue_to_json(queue);
}

Result<ordered_json> bug_status_command(AppState& state, CatalogState& catalog, const json&) {
  return bug_status_reply(state, catalog, ProcessLister{});
}

}  // namespace km
