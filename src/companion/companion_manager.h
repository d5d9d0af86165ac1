// The companion programs' shared state (companion/companion_state.h holds it), and the operations
// the other subsystems call: start-up starts the watchdog, the exit handling stops every companion,
// an add-on install brings a companion up to date and an uninstall stops it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "catalog/records.h"
#include "companion/companion_config.h"
#include "companion/companion_records.h"
#include "core/process.h"
#include "core/result.h"

namespace km {

struct AppState;
struct CompanionState;

// A table behind its own lock: a reader of one table never waits for a writer of another. Locks
// are held for table operations only, never across a sleep, a process start, a page probe or a
// wait for a process, and never two at a time (except `notes` taken while the watchdog holds
// `restart_specs`).
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

class CompanionManager {
 public:
  explicit CompanionManager(CompanionConfig config = {});
  CompanionManager(const CompanionManager&) = delete;
  CompanionManager& operator=(const CompanionManager&) = delete;

  // Every table is keyed by mod id, except `python_cache` (by minimum Python version text).
  Locked<std::map<std::string, ChildProcess>> children;  // started here, end not yet collected
  Locked<std::map<std::string, std::string>> pages;      // the page the running child serves
  Locked<std::map<std::string, RestartSpec>> restart_specs;
  Locked<std::map<std::string, LastExit>> last_exits;
  Locked<std::map<std::string, std::string>> notes;
  Locked<std::map<std::string, CachedPythonLookup>> python_cache;
  Locked<std::map<std::string, PidFileCheck>> ps_cache;
  // The Python probes (and developer-tools gates) running now, by process id, each the leader of
  // its own group: the exit ends them. An entry goes, under this lock, before its process is reaped,
  // so a process id in here is never a later process's.
  Locked<std::set<pid_t>> probes;
  // True from the moment every companion is being stopped (exit, application update) until the
  // next tracked start; the watchdog does nothing meanwhile.
  std::atomic<bool> stopping{false};
  // True once the application's exit has begun, for good: from then on no start keeps a child.
  std::atomic<bool> exiting{false};
  // The tracked starts so far; each start's restart record carries its number.
  std::atomic<uint64_t> tracked_starts{0};

  const CompanionConfig config;
  const CompanionTimings& timings() const { return config.timings; }
  CompanionInstant now() const { return config.clock->now(); }

  // The lock that keeps two launches (or an update and a launch) of one companion apart. Held
  // across the launch's steps; no table lock is ever taken while waiting for it.
  std::shared_ptr<std::mutex> launch_lock(std::string_view mod_id);

  // Held by a launch from its last look at `stopping` and `exiting` until its child is in
  // `children`, and by the stop of every companion while it raises `stopping` and empties
  // `children`: a child is either in the table that stop empties, or never started. Held across
  // the process start and its table entries; never taken by a holder of a table lock (the table
  // locks are taken inside it, one at a time).
  std::mutex spawn_gate;

  // A stop of one companion under way (its child may be out of `children` already, inside its
  // grace). The stop of every companion waits until none is left, so the process never ends
  // while a companion it was stopping still runs.
  class StopUnderWay {
   public:
    explicit StopUnderWay(CompanionManager& manager);
    ~StopUnderWay();
    StopUnderWay(const StopUnderWay&) = delete;
    StopUnderWay& operator=(const StopUnderWay&) = delete;

   private:
    CompanionManager& manager_;
  };
  // Blocks until no stop is under way.
  void wait_for_stops_under_way();

  // A start of one companion that this application is making (the page's Start, the brain
  // switch), from its first step (the Python lookup, the update) until its wait for the page
  // ends. A stop of that companion meanwhile is a stop of this start: it is not refused, and the
  // start starts nothing from then on (a companion it already started, the stop has stopped).
  class StartUnderWay {
   public:
    StartUnderWay(CompanionManager& manager, std::string_view mod_id);
    ~StartUnderWay();
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;
    // True once a stop of the companion came after this start began.
    bool stopped() const;

   private:
    CompanionManager& manager_;
    std::string mod_id_;
    uint64_t stops_at_start_ = 0;
  };
  // Called by a stop of the companion: every start of it under way is stopped. True when there
  // was one.
  bool stop_starts_under_way(std::string_view mod_id);
  // True while a start of the companion is under way that no stop has ended: what the page shows
  // as "Starting...", with a Stop that ends it.
  bool start_under_way(std::string_view mod_id);

 private:
  Locked<std::map<std::string, std::shared_ptr<std::mutex>>> launch_locks_;
  Locked<int> stops_under_way_{};
  std::condition_variable stops_ended_;
  // By mod id: the starts under way, and the stops that came while one was.
  struct StartsOfOne {
    int under_way = 0;
    int not_stopped = 0;  // of those under way, the ones begun after the last stop
    uint64_t stops = 0;
  };
  Locked<std::map<std::string, StartsOfOne>> starts_;
};

// True when the installed companion's label (".version", trimmed) is the release's version label.
bool companion_up_to_date(const std::filesystem::path& data_dir, std::string_view mod_id, const Companion& companion);

// Downloads the companion, stops it when it runs, installs it and starts it again when it ran.
// True: it was running and runs again on the new files; false: it was only installed.
Result<bool> update_companion(AppState& state, CompanionState& companions, std::string_view mod_id,
                              const Companion& companion);

// Stops the companion this application runs (or the one its pid file names), forgets its restart
// and note, and deletes its pid file; a start of it under way (StartUnderWay) ends with the stop.
// Refused when none of these is found.
Status stop_companion(CompanionManager& manager, const std::filesystem::path& data_dir, std::string_view mod_id,
                      std::string_view module);

// Sets `stopping`, forgets every pending restart, and stops every child this application started
// (deleting its pid file), one after another; then waits for the stops of single companions that
// were under way. Companions known only through a pid file are left.
void stop_all_companions(CompanionManager& manager, const std::filesystem::path& data_dir);

// The exit's stop: marks the exit as begun (no later start keeps a child and no Python probe
// starts), ends the Python probes that run, then stop_all_companions. When it returns, no
// companion this application started, was starting or was stopping is left running, and every
// probe has been sent its SIGKILL.
void stop_companions_for_exit(CompanionManager& manager, const std::filesystem::path& data_dir);

// The watchdog's thread entry: for the life of the process, a round every 15 s on the manager the
// companion state holds then (none yet: no round). Both states live as long as the process.
void watchdog_thread_main(const AppState& state, const CompanionState& companions);
// Starts the watchdog on a detached thread; a thread that cannot be started is a fatal error.
void start_watchdog_thread(const AppState& state, const CompanionState& companions);

}  // namespace km
