/*
 * Turns the crash kept in the application state into a bug report, posts it at once, then clears
 * the crash from disk and memory. The command copies the crash under its mutex, builds the JSON
 * object, converts that to a BugReport and posts it. Each error return comes before the cleanup,
 * so a failed attempt leaves the crash in place for another one.
 */
#include "reports/crash_report.h"

#include <mutex>
#include <optional>
#include <variant>

#include "core/run_marker_and_crash_capture.h"
#include "core/text.h"
#include "reports/bug_queue.h"
#include "reports/bug_service.h"
#include "reports/report_ids.h"
#include "reports/reports_texts.h"
#include "reports/send_bugs.h"

namespace km {
namespace texts = reports_texts;

std::string crash_report_id(bool test, std::string_view number) {
  return std::string(test ? texts::kTestPrefix : "") + std::string(texts::kCrashIdName) + std::string(number);
}

json crash_report_object(const LastCrash& crash, const CrashReportInput& input) {
  // Text of nothing but white space counts as empty and is replaced by the stock sentence.
  std::string message(trim_unicode(input.user_text));
  if (message.empty()) message = std::string(texts::kClosedUnexpectedly);
  // Kinds other than "panic" get the note directly after the message, ahead of the blank line and
  // the details.
  const std::string_view note = crash.kind == "panic" ? std::string_view() : texts::kNoCrashDetails;

  json report = json::object();
  report["schema"] = 1;
  report["id"] = json_string(crash_report_id(input.test, input.number));
  report["mod"] = json_string(texts::kAppTarget);
  report["version"] = json_string(input.app_version);
  report["at"] = input.at;
  report["category"] = json_string(texts::kCrashCategory);
  report["source"] = json_string(texts::kSource);
  report["text"] = json_string(message + std::string(note) + "\n\n" + crash.details);
  report["test"] = input.test;
  report["client"] = json{{"os", json_string(input.os)}, {"app_version", json_string(input.app_version)}};
  return report;
}

void remove_last_crash_file(const std::filesystem::path& data_dir) {
  // The overload with an error code does not throw, so a missing file passes silently.
  std::error_code ignored;
  std::filesystem::remove(data_dir / kLastCrashFile, ignored);
  // The kept marker of an unclean exit goes with it: the offer is answered.
  remove_unclean_exit_record(data_dir);
}

Result<ordered_json> report_crash_command(AppState& state, const json& args) {
  CrashReportInput input;
  input.user_text = args.at("text").get<std::string>();
  input.test = args.at("test").get<bool>() || test_reports_forced();

  std::optional<LastCrash> crash;
  {
    // The lock covers only the copy, so it is not held while the report is built and posted.
    std::lock_guard lock(state.last_crash_mutex);
    crash = state.last_crash;
  }
  if (!crash) return err(std::string(texts::kNoCrash));

  input.at = report_time();
  input.number = report_number();
  input.app_version = state.app_version;
  input.os = os_description();
  const std::optional<BugReport> report = bug_report_from_value(crash_report_object(*crash, input));
  if (!report) return err(std::string(texts::kCouldNotBuild));

  const BugServiceResult sent = post_bug_report(state, *report);
  if (const auto* failure = std::get_if<BugServiceError>(&sent)) return err(failure->text);

  // Reached only when the post gave no BugServiceError, so the file and the copy in memory are
  // both dropped here and the same crash is not offered again.
  remove_last_crash_file(state.data_dir);
  {
    std::lock_guard lock(state.last_crash_mutex);
    state.last_crash.reset();
  }
  SendResult result;
  result.sent = 1;
  result.issues.push_back(bug_outcome_text(std::get<ApiResponse>(sent)));
  return send_result_json(result);
}

}  // namespace km
