// The bug queue: for every installed catalog mod, the in-game bug reports waiting in its
// SavedVariables files that were not sent yet, and the files that could not be read. The command
// `bug_status` answers it to the page; sending builds the same queue before it posts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "game/game_running.h"
#include "luasv/saved_variables.h"

namespace km {

struct AppState;
struct CatalogState;

// A report's whole object as it was read. A report read from a SavedVariables file keeps its place
// in that file (which it keeps alive) and becomes JSON only when it is sent: a file of thousands of
// reports is listed without a JSON tree of each.
class ReportData {
 public:
  ReportData() = default;
  explicit ReportData(json value) : value_(std::move(value)) {}
  ReportData(std::shared_ptr<const SavedVariables> file, SavedValue value) : file_(std::move(file)), in_file_(value) {}

  json to_json() const { return in_file_ ? in_file_->to_json() : value_; }
  friend bool operator==(const ReportData& data, const json& value) { return data.to_json() == value; }

 private:
  json value_;
  std::shared_ptr<const SavedVariables> file_;
  std::optional<SavedValue> in_file_;
};

// One report. Its page form has the keys id, text, category, at, test in this order; `data` stays
// out of it (it is what gets sent).
struct BugReport {
  std::string id;    // 8 to 64 ASCII letters, digits, "-" or "_"
  std::string text;  // trimmed; empty when the report has none
  std::optional<std::string> category;
  std::optional<int64_t> at;  // seconds
  bool test = false;
  ReportData data;  // the whole report object as it was read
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
// The same for a value of a SavedVariables file; the report's data stays in `file`.
std::optional<BugReport> bug_report_from_value(const std::shared_ptr<const SavedVariables>& file,
                                               const SavedValue& value);

// The reports that the variable `var` holds in each of `files` (a mod's SavedVariables files, in
// that order), each id once (the first wins), sorted by `at` (none counts as 0, equal times keep
// their order), added to `mod.reports`; a file that cannot be read or understood adds its problem
// line to `mod.problems` instead.
void read_bug_files(const std::vector<std::filesystem::path>& files, const std::string& var, ModBugs& mod);

// Collects the queue. With the game running (or when that cannot be told) no file is read and the
// queue is empty; without a usable game folder the queue is empty too. Fails only when the game
// check itself ends without an answer, or the AddOns folder has no flavor folder above it.
// The lister is the game check's process lister (tests pass fake ones).
Result<BugQueue> collect_bug_queue(AppState& state, CatalogState& catalog, const ProcessLister& lister);
Result<BugQueue> collect_bug_queue(AppState& state, CatalogState& catalog);

ordered_json bug_report_to_json(const BugReport& report);
ordered_json bug_queue_to_json(const BugQueue& queue);

// The page's `bug_status` (no arguments): the queue as JSON, or the collection's error text.
Result<ordered_json> bug_status_reply(AppState& state, CatalogState& catalog, const ProcessLister& lister);
Result<ordered_json> bug_status_command(AppState& state, CatalogState& catalog, const json& args);

}  // namespace km
