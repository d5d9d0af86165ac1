#include "reports/send_bugs.h"

#include <mutex>
#include <set>
#include <variant>

#include "core/app_state.h"
#include "core/files.h"
#include "core/text.h"
#include "reports/bug_queue.h"
#include "reports/bug_service.h"
#include "reports/bug_sources.h"
#include "reports/report_game_check.h"
#include "reports/reports_texts.h"

namespace km {
namespace texts = reports_texts;

namespace {
// One writer of bugs-sent.json at a time: the read, the addition and the write of one id are a
// single step, so an id recorded by a concurrent send is never overwritten.
std::mutex sent_file_mutex;

// One send of the queue at a time (the page's timer and a focus event can meet, and so can two
// windows' calls): a second send waits for the one under way and then reads the queue afresh, so
// it finds the reports that one recorded gone and never posts a report twice.
std::mutex queue_send_mutex;
}  // namespace

ordered_json send_result_json(const SendResult& result) {
  ordered_json out;
  out["sent"] = result.sent;
  out["issues"] = result.issues;
  out["errors"] = result.errors;
  return out;
}

std::string sent_file_text(const std::vector<std::string>& sorted_ids) {
  ordered_json record;
  record["ids"] = sorted_ids;
  return record.dump(2);
}

Status record_sent_report(const std::filesystem::path& data_dir, std::string_view id) {
  std::lock_guard lock(sent_file_mutex);
  const std::filesystem::path file = data_dir / std::string(kSentFileName);
  std::set<std::string> ids = read_sent_file(file);
  ids.emplace(id);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return err(os_error_text(ec));
  return write_file_atomically(file, sent_file_text(std::vector<std::string>(ids.begin(), ids.end())));
}

Result<SendResult> send_bugs(AppState& state, CatalogState& catalog, const std::optional<std::string>& only,
                             const ProcessLister& lister) {
  KM_ASSIGN(const bool game_running, report_game_running(state, lister));
  if (game_running) return err(std::string(texts::kCloseTheGameFirst));

  std::lock_guard one_send(queue_send_mutex);
  // The queue is read afresh; it checks the game again and is empty when it now runs.
  KM_ASSIGN(const BugQueue queue, collect_bug_queue(state, catalog, lister));

  SendResult result;
  for (const ModBugs& mod : queue.mods) {
    if (only && mod.id != *only) continue;
    for (const BugReport& report : mod.reports) {
      const BugServiceResult sent = post_bug_report(state, report);
      if (const auto* answer = std::get_if<ApiResponse>(&sent)) {
        KM_TRY(record_sent_report(state.data_dir, report.id));
        ++result.sent;
        result.issues.push_back(bug_outcome_text(*answer));
        continue;
      }
      const auto& failure = std::get<BugServiceError>(sent);
      result.errors.push_back(texts::send_error_line(mod.name, failure.text));
      if (failure.kind == BugServiceError::Kind::Busy) return result;
    }
  }
  return result;
}

Result<ordered_json> send_bugs_command(AppState& state, CatalogState& catalog, const json& args) {
  std::optional<std::string> only;
  if (const auto id = args.find("id"); id != args.end() && id->is_string()) only = id->get<std::string>();
  KM_ASSIGN(const SendResult result, send_bugs(state, catalog, only, ProcessLister{}));
  return send_result_json(result);
}

}  // namespace km
