// The bug queue: for every installed catalog mod, the in-game bug reports waiting in its
// SavedVariables files that were not sent yet, and the files that could not be read. The command
// `bug_status` answers it to the page; sending builds the same queue before it posts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "game/game_running.h"

namespace km {

struct AppState;

// One report. Its page form has the keys id, text, category, at, test in this order; `data` stays
// out of it (it is what gets sent).
struct BugReport {
  std::string id;                       // 8 to 64 ASCII letters, digits, "-" or "_"
  std::string text;                     // trimmed; empty when the report has none
  std::optional<std::string> category;
  std::optional<int64_t> at;            // seconds
  bool test = false;
  json data;                            // the whole report object as it was read
};

// One mod's waiting reports and the lines for the files that could not be read.
struct ModBugs {
  std::string id;
  std::string name;
  std::optional<std::string> version;  // the installed version
  std::vector<BugReport> reports;
  std::vector<std::string> problems;
};

struct BugQueue {
  bool game_running = false;  // the game runs, or whether it runs could not be told
  bool auto_send = false;     // the setting when the collection began
  std::vector<ModBugs> mods;  // only mods with a report or a problem, in catalog order
};

// A report from one JSON value, or none when it is not an object with a usable id. The id is `id`,
// or `report_id` only when `id` is absent; `at` is `at`, or `time` only when `at` is absent, and only
// a 64-bit integer counts.
std::optional<BugReport> bug_report_from_value(const json& value);

// Collects the queue. With the game running (or when that cannot be told) no file is read and the
// queue is empty; without a usable game folder the queue is empty too. Fails only when the game
// check itself ends without an answer, or the AddOns folder has no flavor folder above it.
// The lister is the game check's process lister (tests pass fake ones).
Result<BugQueue> collect_bug_queue(AppState& state, const ProcessLister& lister);
Result<BugQueue> collect_bug_queue(AppState& state);

ordered_json bug_report_to_json(const BugReport& report);
ordered_json bug_queue_to_json(const BugQueue& queue);

// The page's `bug_status` (no arguments): the queue as JSON, or the collection's error text.
Result<ordered_json> bug_status_reply(AppState& state, const ProcessLister& lister);
Result<ordered_json> bug_status_command(AppState& state, const json& args);

}  // namespace km
