// Sending the in-game bug reports the queue found waiting, one by one, and recording every id the
// service accepted in bugs-sent.json so the queue never offers it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "game/game_running.h"

namespace km {

struct AppState;
struct CatalogState;

// The answer of send_bugs, report_problem and report_crash; keys in this order.
struct SendResult {
  uint64_t sent = 0;
  std::vector<std::string> issues;  // one outcome line per accepted report, in sending order
  std::vector<std::string> errors;  // "{mod name}: {failure}", in the order they happened
  bool operator==(const SendResult&) const = default;
};

ordered_json send_result_json(const SendResult& result);

// Adds one id to bugs-sent.json in `data_dir` (a missing or damaged file counts as empty). Calls
// are serialised, and the file is replaced through a unique temporary file, flushed to disk and
// renamed, so two sends never lose an id and a crash never leaves a torn file. The error is the
// system's text.
Status record_sent_report(const std::filesystem::path& data_dir, std::string_view id);

// The ids as bugs-sent.json holds them: {"ids": [...]} in byte order, two-space indentation, no
// final line break.
std::string sent_file_text(const std::vector<std::string>& sorted_ids);

// Sends the queue's reports (only mod `only`'s when given) in queue order: a refused report is
// skipped, a busy service stops everything. Fails when the game runs (or cannot be told), when the
// queue cannot be collected, or when an accepted report cannot be recorded. One send runs at a
// time: a second waits for the one under way, then sends what is still queued. The lister is the game
// check's, for this check and the queue's (tests pass fake ones).
Result<SendResult> send_bugs(AppState& state, CatalogState& catalog, const std::optional<std::string>& only,
                             const ProcessLister& lister);

// {id: string | null} -> SendResult.
Result<ordered_json> send_bugs_command(AppState& state, CatalogState& catalog, const json& args);

}  // namespace km
