#include "reports/bug_queue.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "addons/toc.h"
#include "catalog/records.h"
#include "core/app_state.h"
#include "core/executor.h"
#include "core/settings.h"
#include "core/text.h"
#include "game/game_folder.h"
#include "game/game_paths.h"
#include "luasv/saved_variables.h"
#include "reports/bug_sources.h"
#include "reports/reports_texts.h"

namespace km {
namespace fs = std::filesystem;
namespace texts = reports_texts;

namespace {

constexpr size_t kMinIdLength = 8;
constexpr size_t kMaxIdLength = 64;

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_report_id(std::string_view id) {
  return id.size() >= kMinIdLength && id.size() <= kMaxIdLength && std::all_of(id.begin(), id.end(), is_id_byte);
}

// The few accessors a report is read with, for a JSON value and for a value of a SavedVariables
// file alike, so both are read by the same rules.

// An integer JSON number that fits a signed 64-bit integer.
std::optional<int64_t> as_int64(const json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}
std::optional<int64_t> as_int64(const SavedValue& value) {
  if (value.is_integer()) return value.integer();
  return std::nullopt;
}

std::string_view string_of(const json& value) { return value.get_ref<const std::string&>(); }
std::string_view string_of(const SavedValue& value) { return value.string(); }

bool boolean_of(const json& value) { return value.get<bool>(); }
bool boolean_of(const SavedValue& value) { return value.boolean(); }

// The member under `key`, or null when it is absent.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}
std::optional<SavedValue> member(const SavedValue& object, const char* key) { return object.find(key); }

template <class Value, class MakeData>
std::optional<BugReport> report_from(const Value& value, MakeData make_data) {
  if (!value.is_object()) return std::nullopt;
  auto raw_id = member(value, "id");
  if (!raw_id) raw_id = member(value, "report_id");
  if (!raw_id || !raw_id->is_string()) return std::nullopt;

  BugReport report;
  report.id = std::string(trim_unicode(string_of(*raw_id)));
  if (!is_report_id(report.id)) return std::nullopt;
  if (const auto text = member(value, "text"); text && text->is_string()) {
    report.text = std::string(trim_unicode(string_of(*text)));
  }
  if (report.id.rfind("test", 0) == 0) {
    report.test = true;
  } else if (const auto test = member(value, "test"); test && test->is_boolean()) {
    report.test = boolean_of(*test);
  }
  if (const auto category = member(value, "category"); category && category->is_string()) {
    report.category = std::string(string_of(*category));
  }
  auto at = member(value, "at");
  if (!at) at = member(value, "time");
  if (at) report.at = as_int64(*at);
  report.data = make_data();
  return report;
}

// The report candidates a SavedVariables variable holds: the variable itself when it is a list;
// for an object, its `queue` when that is a list, or the values of `queue` in key order when it is
// an object. Any other shape holds none.
std::vector<SavedValue> report_candidates(const SavedValue& variable) {
  std::optional<SavedValue> list = variable;
  if (variable.is_object()) {
    list = variable.find("queue");
    if (!list) return {};
  }
  std::vector<SavedValue> candidates;
  if (list->is_array() || (variable.is_object() && list->is_object())) {
    candidates.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) candidates.push_back(list->item(i));
  }
  return candidates;
}

// The reports of one file, each id once (`seen` holds the ids taken so far), or the file's error.
Status read_bug_file(const fs::path& file, const std::string& var, std::set<std::string>& seen,
                     std::vector<BugReport>& reports) {
  KM_ASSIGN(std::string bytes, read_file_bytes(file));
  // Files are almost always valid UTF-8 already: then they are read as they are, without a copy.
  std::string text = is_valid_utf8(bytes) ? std::move(bytes) : utf8_lossy(bytes);
  KM_ASSIGN(SavedVariables read, read_saved_variables_file(std::move(text)));
  const auto variables = std::make_shared<const SavedVariables>(std::move(read));
  if (const std::optional<SavedValue> variable = variables->find(var)) {
    for (const SavedValue& candidate : report_candidates(*variable)) {
      std::optional<BugReport> report = bug_report_from_value(variables, candidate);
      if (!report || !seen.insert(report->id).second) continue;
      reports.push_back(std::move(*report));
    }
  }
  return ok_status();
}

}  // namespace

std::optional<BugReport> bug_report_from_value(const json& value) {
  return report_from(value, [&] { return ReportData(value); });
}

std::optional<BugReport> bug_report_from_value(const std::shared_ptr<const SavedVariables>& file, const SavedValue& value) {
  return report_from(value, [&] { return ReportData(file, value); });
}

void read_bug_files(const std::vector<fs::path>& files, const std::string& var, ModBugs& mod) {
  std::set<std::string> seen;
  for (const fs::path& file : files) {
    const Status read = read_bug_file(file, var, seen, mod.reports);
    if (!read.ok()) mod.problems.push_back(texts::file_problem(path_display(file), read.error()));
  }
  std::stable_sort(mod.reports.begin(), mod.reports.end(),
                   [](const BugReport& a, const BugReport& b) { return a.at.value_or(0) < b.at.value_or(0); });
}

Result<BugQueue> collect_bug_queue(AppState& state, const ProcessLister& lister) {
  BugQueue queue;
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
  const std::optional<fs::path> interface_dir = game_paths::parent_of(paths->addons_dir);
  const std::optional<fs::path> flavor_dir = interface_dir ? game_paths::parent_of(*interface_dir) : std::nullopt;
  if (!flavor_dir) return err(std::string(texts::kNoGameFolder));

  std::vector<CatalogMod> mods;
  {
    std::lock_guard lock(state.catalog_mutex);
    mods.reserve(state.catalog.size());
    for (const CatalogEntry& entry : state.catalog) mods.push_back(entry.m);
  }

  for (const CatalogMod& mod : mods) {
    std::optional<std::string> version = installed_version(paths->addons_dir, mod);
    if (!version) continue;
    const std::optional<BugSource> source = bug_source_for(mod);
    if (!source) continue;

    ModBugs bugs{mod.id, mod.name, std::move(version), {}, {}};
    if (!bug_source_is_safe(*source)) {
      bugs.problems.push_back(texts::unsafe_bug_file(source->file));
    } else {
      read_bug_files(saved_variables_files(*flavor_dir, source->file), source->var, bugs);
    }
    const std::set<std::string> sent = sent_report_ids(state.data_dir, *source);
    std::erase_if(bugs.reports, [&](const BugReport& report) { return sent.count(report.id) > 0; });
    if (!bugs.reports.empty() || !bugs.problems.empty()) queue.mods.push_back(std::move(bugs));
  }
  return queue;
}

Result<BugQueue> collect_bug_queue(AppState& state) { return collect_bug_queue(state, ProcessLister{}); }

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

Result<ordered_json> bug_status_reply(AppState& state, const ProcessLister& lister) {
  KM_ASSIGN(const BugQueue queue, collect_bug_queue(state, lister));
  return bug_queue_to_json(queue);
}

Result<ordered_json> bug_status_command(AppState& state, const json&) { return bug_status_reply(state, ProcessLister{}); }

}  // namespace km
