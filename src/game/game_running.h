// Whether the game runs, from the names in the system's process listing.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace km {

class Executor;

enum class GameRunState { NotRunning, Running, CannotTell };

// The process lister and its arguments. The shipped program always uses the defaults; tests point
// it at fake listers.
struct ProcessLister {
  std::filesystem::path program = "/bin/ps";
  std::vector<std::string> arguments = {"-axo", "comm="};
  // A lister that runs longer is killed and the answer is CannotTell, so a hung lister never holds
  // up an install or a report.
  std::chrono::milliseconds time_limit{10000};
};

// True when one line of the listing names a game executable.
bool is_game_process_name(std::string_view listing_line);

// The answer for a listing's standard output.
GameRunState game_state_from_listing(std::string_view listing);

// Runs the lister and waits for it (at most its time limit). Blocking: call it on the blocking pool.
GameRunState check_game_running(const ProcessLister& lister);
GameRunState check_game_running();

// On the blocking pool; CannotTell counts as running (alerts, bug reports: never disturb the player).
bool game_running_task(Executor& executor);
bool game_running_task(Executor& executor, const ProcessLister& lister);
// On the blocking pool; CannotTell counts as not running (only chooses the advice after an install).
bool install_game_running_task(Executor& executor);
bool install_game_running_task(Executor& executor, const ProcessLister& lister);

}  // namespace km
