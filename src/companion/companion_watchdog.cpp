#include "companion/companion_watchdog.h"

#include <algorithm>
#include <thread>

#include "companion/companion_files.h"
#include "companion/companion_launch.h"
#include "companion/companion_state.h"
#include "companion/companion_status.h"
#include "companion/companion_texts.h"
#include "core/app_state.h"
#include "core/core_texts.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/side_thread.h"

namespace km {

std::vector<std::string> restart_spec_ids(CompanionManager& manager) {
  std::lock_guard lock(manager.restart_specs.mutex);
  std::vector<std::string> ids;
  for (const auto& [id, spec] : manager.restart_specs.value) ids.push_back(id);
  return ids;
}

std::optional<RestartSpec> forget_restart_spec(CompanionManager& manager, std::string_view mod_id) {
  std::lock_guard lock(manager.restart_specs.mutex);
  auto found = manager.restart_specs.value.find(std::string(mod_id));
  if (found == manager.restart_specs.value.end()) return std::nullopt;
  RestartSpec spec = std::move(found->second);
  manager.restart_specs.value.erase(found);
  return spec;
}

namespace {

void store_note(CompanionManager& manager, const std::string& id, std::string note) {
  std::lock_guard lock(manager.notes.mutex);
  manager.notes.value[id] = std::move(note);
}

// One id's decision. A relaunch is run after the lock is released.
void watch_one(CompanionManager& manager, const std::filesystem::path& data_dir, const std::string& id) {
  using namespace companion_texts;
  const CompanionTimings& timings = manager.timings();
  std::string module;
  {
    std::lock_guard lock(manager.restart_specs.mutex);
    auto found = manager.restart_specs.value.find(id);
    if (found == manager.restart_specs.value.end()) return;
    module = found->second.companion.module;
  }
  if (poll_companion_child(manager, data_dir, id)) return;
  // A companion that runs from its pid file is running: it needs no relaunch and no note.
  if (find_pid_file_companion(manager, data_dir, id, module).running) return;

  const std::optional<LastExit> last = last_exit_of(manager, id);
  const std::string reason = last ? last->reason : std::string(kItEnded);
  // Taken for this id: a slow relaunch of an id before it must not make its schedule late.
  const CompanionInstant now = manager.now();

  Companion companion;
  std::optional<std::string> game_dir;
  size_t count = 0;
  uint64_t start = 0;
  {
    std::lock_guard lock(manager.restart_specs.mutex);
    auto found = manager.restart_specs.value.find(id);
    if (found == manager.restart_specs.value.end()) return;
    RestartSpec& spec = found->second;
    if (whole_seconds_between(spec.started_at, now) < timings.start_grace.count() && spec.stops.empty()) return;
    if (last && last->clean) {
      manager.restart_specs.value.erase(found);
      store_note(manager, id, std::string(kClosedNote));
      return;
    }
    if (!spec.restart_at) {
      std::erase_if(spec.stops, [&](CompanionInstant stop) { return stop <= now - timings.stop_window; });
      const size_t earlier = spec.stops.size();
      spec.stops.push_back(now);
      if (earlier >= timings.stop_limit) {
        manager.restart_specs.value.erase(found);
        store_note(manager, id, left_stopped(reason, timings.stop_limit));
      } else {
        const auto delay = timings.restart_delays[std::min(earlier, timings.restart_delays.size() - 1)];
        spec.restart_at = now + delay;
        store_note(manager, id, restarting_in(reason, delay.count()));
      }
      return;
    }
    if (now < *spec.restart_at) return;
    spec.restart_at.reset();
    companion = spec.companion;
    game_dir = spec.game_dir;
    count = spec.stops.size();
    start = spec.start;
  }

  // A relaunch whose restart record was removed meanwhile (a stop), or replaced by that of a new
  // start (a stop and a start by the user), starts nothing and tells nothing: the companion it
  // would restart is not the one running now.
  const auto still_wanted = [&manager, &id, start] {
    std::lock_guard lock(manager.restart_specs.mutex);
    auto found = manager.restart_specs.value.find(id);
    return found != manager.restart_specs.value.end() && found->second.start == start;
  };
  Status relaunched = launch_companion(manager, data_dir, id, companion, game_dir, still_wanted);
  std::string note;
  if (relaunched.ok()) {
    note = restarted(reason, count);
  } else {
    {
      std::lock_guard lock(manager.last_exits.mutex);
      manager.last_exits.value[id] =
          LastExit{could_not_start_again(relaunched.error()),
                   read_log_tail(companion_log_path(data_dir, id), timings.exit_tail_lines), false};
    }
    note = restart_failed(relaunched.error());
  }
  // A stop that came while the relaunch waited for the launch lock (or ran) forgot the companion,
  // and a start since has its own record: no note may tell of a restart then.
  std::lock_guard lock(manager.restart_specs.mutex);
  auto found = manager.restart_specs.value.find(id);
  if (found == manager.restart_specs.value.end() || found->second.start != start) return;
  store_note(manager, id, std::move(note));
}

}  // namespace

void watchdog_round(CompanionManager& manager, const std::filesystem::path& data_dir) {
  if (manager.stopping.load()) return;
  for (const std::string& id : restart_spec_ids(manager)) watch_one(manager, data_dir, id);
}

void watchdog_thread_main(const AppState& state, const CompanionState& companions) {
  for (;;) {
    const auto pause =
        companions.manager ? companions.manager->timings().watchdog_round : CompanionTimings{}.watchdog_round;
    std::this_thread::sleep_for(pause);
    if (!companions.manager) continue;
    CompanionManager& manager = *companions.manager;
    if (manager.stopping.load()) continue;
    watchdog_round(manager, state.data_dir);
  }
}

void start_watchdog_thread(const AppState& state, const CompanionState& companions) {
  Status started = start_detached_thread([&state, &companions] { watchdog_thread_main(state, companions); });
  if (!started.ok()) fatal(texts::thread_start_failed("companion watchdog", started.error()));
}

}  // namespace km
