// The companion programs' state in AppState, and the operations start-up, exit, install and the
// application update use: the watchdog thread, stopping what this application started, and the
// install check.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.h"
#include "core/result.h"

namespace km {

struct AppState;

// A table behind its own lock: a reader of one table never waits for a writer of another.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

// A companion process this application started. It leads its own process group, so stopping it
// stops its children too.
struct CompanionChild {
  pid_t pid = 0;
  std::string module;
};

// What the watchdog needs to start a companion again after it stopped unexpectedly.
struct CompanionRestartSpec {
  std::string module;
  std::optional<std::string> game_dir;
};

// How a companion last ended.
struct CompanionExit {
  std::string reason;
  bool clean = false;
  std::vector<std::string> tail;
};

// The Python found for companions, kept between status polls.
struct PythonProbe {
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> problem;
  uint64_t at = 0;
};

// The last process listing, kept between status polls.
struct ProcessListing {
  std::vector<std::string> commands;
  uint64_t at = 0;
};

class CompanionManager {
 public:
  Locked<std::map<std::string, CompanionChild>> children;        // by mod id
  Locked<std::map<std::string, std::string>> pages;               // mod id -> open page window label
  Locked<std::map<std::string, CompanionRestartSpec>> restart_specs;
  Locked<std::map<std::string, CompanionExit>> last_exits;
  Locked<std::map<std::string, std::string>> notes;
  Locked<std::optional<PythonProbe>> python_cache;
  Locked<std::optional<ProcessListing>> ps_cache;
  // Set once the application is ending: the watchdog starts nothing any more.
  std::atomic<bool> stopping{false};
};

// "{data_dir}/companion": the companions' install folders and pid files.
std::filesystem::path companion_root(const std::filesystem::path& data_dir);
// "{data_dir}/companion/{mod_id}.pid".
std::filesystem::path companion_pid_file(const std::filesystem::path& data_dir, std::string_view mod_id);

// Stops a process group: the terminate signal, up to 20 waits of 100 ms, then the kill signal.
// Returns once the process has ended (it is reaped when it is our child).
void stop_process_group(pid_t pid);

// Sets `stopping`, forgets every pending restart, and stops every child this application started
// (deleting its pid file). Returns once they have all ended; companions started elsewhere are left
// alone. Nothing is reported.
void stop_all_companions(CompanionManager& manager, const std::filesystem::path& data_dir);

// The build to use on this computer ("linux-x86_64"), when it is a usable one: an https address,
// a 64-character checksum and a plain relative program path.
std::optional<CompanionBuild> companion_build_for_platform(const std::map<std::string, CompanionBuild>& builds);

// True when the installed companion's ".version" (trimmed) is this release's version label
// (with "+standalone" when a platform build applies). Missing or unreadable: false.
bool companion_up_to_date(const std::filesystem::path& data_dir, std::string_view mod_id, const Companion& companion);

// Not built yet: answer the honest error text rather than pretend the companion was handled.
Result<bool> update_companion(AppState& state, std::string_view mod_id, const Companion& companion);
Status stop_companion(CompanionManager& manager, const std::filesystem::path& data_dir, std::string_view mod_id,
                      std::string_view module);

// Pause between watchdog rounds.
inline constexpr int kWatchdogPauseSeconds = 15;
// The watchdog's thread entry: for the life of the process, pauses, takes the state from `handle`
// (a fatal error when none is stored) and, unless `stopping` is set, runs a round.
void watchdog_thread_main(std::function<AppState*()> handle);
// Starts the watchdog on a detached thread; a thread that cannot be started is a fatal error.
void start_watchdog_thread(std::function<AppState*()> handle);

}  // namespace km
