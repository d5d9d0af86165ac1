/*
 * Runs a process lister, reads its output line by line and answers whether one of the names is a
 * game executable. The blocking check does the work; the task functions move it to the blocking
 * pool and turn its three-way answer into a bool, each folding CannotTell the opposite way.
 * Nothing is remembered between calls, so each one lists the processes anew.
 */
#include "game/game_running.h"

#include "core/executor.h"
#include "core/process.h"
#include "core/text.h"

namespace km {

bool is_game_process_name(std::string_view line) {
  std::string_view name = trim_unicode(line);
  if (const size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string lower = ascii_lower(name);
  while (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) lower.resize(lower.size() - 4);
  // The last three names must match whole, since a bare "wow" prefix would also take in other
  // programs: `Z:\Games\Wow.exe` has become `wow` by now and matches, while `wowser` does not.
  return lower.starts_with("world of warcraft") || lower.starts_with("wowclassic") || lower.starts_with("wow-") ||
         lower == "wow" || lower == "wowb" || lower == "wowt";
}

GameRunState game_state_from_listing(std::string_view listing) {
  const std::string text = utf8_lossy(listing);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_game_process_name(line)) return GameRunState::Running;
    // Needed for a last line without a line feed: `end + 1` would wrap to 0 there, nothing would
    // be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return GameRunState::NotRunning;
}

GameRunState check_game_running(const ProcessLister& lister) {
  SpawnSpec spec;
  spec.program = lister.program.native();
  spec.search_path = false;
  spec.arguments = lister.arguments;
  // A lister still running at its time limit is killed with its process group. Its own end counts,
  // not the end of its output, so a process it left behind holding the pipe open cannot hold up the
  // answer.
  std::optional<CapturedRun> run = run_captured(std::move(spec), lister.time_limit);
  // A lister that failed may have printed a partial list, so its output is not read at all.
  if (!run || run->status != ExitStatus{ExitStatus::Kind::Exited, 0}) return GameRunState::CannotTell;
  return game_state_from_listing(run->output);
}

GameRunState check_game_running() { return check_game_running(ProcessLister{}); }

bool game_running_task(Executor& executor, const ProcessLister& lister) {
  return run_blocking(executor, [lister] { return check_game_running(lister) != GameRunState::NotRunning; });
}
bool game_running_task(Executor& executor) { return game_running_task(executor, ProcessLister{}); }

bool install_game_running_task(Executor& executor, const ProcessLister& lister) {
  return run_blocking(executor, [lister] { return check_game_running(lister) == GameRunState::Running; });
}
bool install_game_running_task(Executor& executor) { return install_game_running_task(executor, ProcessLister{}); }

}  // namespace km
