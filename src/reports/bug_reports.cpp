// Reading bug reports: a report from one value (a JSON tree's or a SavedVariables file's), and the
// reports of a mod's SavedVariables files as the bug queue collects them.
#include "reports/bug_queue.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "core/files.h"
#include "core/text.h"
#include "luasv/saved_variables.h"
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

// Calls `take` with each report candidate a SavedVariables variable holds: the variable itself
// when it is a list; for an object, its `queue` when that is a list, or the values of `queue` in
// key order when it is an object. Any other shape holds none.
template <class Take>
void for_each_candidate(const SavedValue& variable, Take take) {
  std::optional<SavedValue> list = variable;
  if (variable.is_object()) {
    list = variable.find("queue");
    if (!list) return;
  }
  if (!list->is_array() && !(variable.is_object() && list->is_object())) return;
  for (size_t i = 0; i < list->size(); ++i) take(list->item(i));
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
    // Room for every candidate that can be a report, taken once: a list of thousands of reports
    // grown step by step moves every report again at each step.
    size_t objects = 0;
    for_each_candidate(*variable, [&](const SavedValue& candidate) { objects += candidate.is_object(); });
    reports.reserve(reports.size() + objects);
    for_each_candidate(*variable, [&](const SavedValue& candidate) {
      std::optional<BugReport> report = bug_report_from_value(variables, candidate);
      if (report && seen.insert(report->id).second) reports.push_back(std::move(*report));
    });
  }
  return ok_status();
}

}  // namespace

std::optional<BugReport> bug_report_from_value(const json& value) {
  return report_from(value, [&] { return ReportData(value); });
}

std::optional<BugReport> bug_report_from_value(const std::shared_ptr<const SavedVariables>& file,
                                               const SavedValue& value) {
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

}  // namespace km
