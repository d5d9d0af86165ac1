#include "companion/companion_stop.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "companion/companion_files.h"
#include "companion/companion_launch.h"
#include "companion/companion_texts.h"
#include "companion/python_discovery.h"

namespace km {

namespace fs = std::filesystem;

namespace {
struct DescriptorCloser {
  int fd;
  ~DescriptorCloser() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

bool companion_running(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id,
                       std::string_view module) {
  if (poll_companion_child(manager, data_dir, mod_id)) return true;
  return find_pid_file_companion(manager, data_dir, mod_id, module).running;
}

void stop_process_group(CompanionManager& manager, ChildProcess& child) {
  ProcessSignals& signals = *manager.config.signals;
  const pid_t pid = child.pid();
  if (pid <= 0 || child.reaped()) return;
  signals.to_group(pid, SIGTERM);
  for (int round = 0; round < manager.timings().stop_rounds; ++round) {
    auto ended = child.has_ended();
    if (ended.ok() && *ended) break;
    std::this_thread::sleep_for(manager.timings().stop_round);
  }
  // The leader is at worst a zombie here, so the group id is still ours to signal.
  signals.to_group(pid, SIGKILL);
  signals.to_process(pid, SIGKILL);
  (void)child.wait();
}

void stop_pid_file_process(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id,
                           std::string_view module, uint32_t pid) {
  if (!plausible_companion_pid(pid)) return;
  ProcessSignals& signals = *manager.config.signals;
  const int pidfd = open_process_descriptor(static_cast<pid_t>(pid));
  if (pidfd < 0) return;  // gone already
  DescriptorCloser closer{pidfd};
  // The descriptor pins the process; its command line is checked after it was opened, so the
  // process checked is the one the descriptor signals.
  auto command_line = process_command_line(manager, pid);
  if (!command_line || !command_line_is_companion(*command_line, data_dir, mod_id, module)) return;
  if (!process_descriptor_alive(pidfd)) return;
  const auto leads_its_group = [&] {
    return process_descriptor_alive(pidfd) && ::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid);
  };

  if (leads_its_group()) signals.to_group(static_cast<pid_t>(pid), SIGTERM);
  signals.to_pidfd(pidfd, SIGTERM);
  for (int round = 0; round < manager.timings().stop_rounds; ++round) {
    if (!process_descriptor_alive(pidfd)) break;
    std::this_thread::sleep_for(manager.timings().stop_round);
  }
  if (leads_its_group()) signals.to_group(static_cast<pid_t>(pid), SIGKILL);
  if (process_descriptor_alive(pidfd)) signals.to_pidfd(pidfd, SIGKILL);
}

Status stop_companion(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id,
                      std::string_view module) {
  auto lock = manager.launch_lock(mod_id);
  std::lock_guard held(*lock);
  // A start being made ends with this stop: it has started nothing yet (a launch holds the lock
  // held here), or its child is stopped below.
  const bool stops_a_start = manager.stop_starts_under_way(mod_id);
  return stop_companion_holding_lock(manager, data_dir, mod_id, module, stops_a_start);
}

Status stop_companion_holding_lock(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id,
                                   std::string_view module, bool stops_a_start) {
  const std::string id(mod_id);
  // Counted before the child leaves `children`: a stop of every companion that finds the table
  // empty then waits for this one.
  const CompanionManager::StopUnderWay under_way(manager);
  bool had_restart = false;
  {
    std::lock_guard lock(manager.restart_specs.mutex);
    had_restart = manager.restart_specs.value.erase(id) > 0;
  }
  {
    std::lock_guard lock(manager.notes.mutex);
    manager.notes.value.erase(id);
  }
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(manager.children.mutex);
    auto found = manager.children.value.find(id);
    if (found != manager.children.value.end()) {
      child = std::move(found->second);
      manager.children.value.erase(found);
    }
  }
  {
    std::lock_guard lock(manager.pages.mutex);
    manager.pages.value.erase(id);
  }
  // A stop looks afresh: a cached answer may be up to 30 s old.
  const PidFileCompanion elsewhere = find_pid_file_companion(manager, data_dir, mod_id, module, true);
  Status result;
  if (child) {
    stop_process_group(manager, *child);
  } else if (elsewhere.running) {
    stop_pid_file_process(manager, data_dir, mod_id, module, elsewhere.pid);
  } else if (!had_restart && !stops_a_start) {
    result = err(std::string(companion_texts::kNotOurs));
  }
  {
    std::lock_guard lock(manager.ps_cache.mutex);
    manager.ps_cache.value.erase(id);
  }
  remove_quietly(companion_pid_path(data_dir, mod_id));
  return result;
}

void stop_all_companions(CompanionManager& manager, const fs::path& data_dir) {
  std::map<std::string, ChildProcess> children;
  {
    // Counted as well, so that a second stop of every companion (the exit's, after an
    // application update's) waits for this one's children.
    const CompanionManager::StopUnderWay under_way(manager);
    {
      // A launch between its last look at `stopping` and the entry of its child has the gate.
      std::lock_guard gate(manager.spawn_gate);
      manager.stopping.store(true);
      {
        std::lock_guard lock(manager.restart_specs.mutex);
        manager.restart_specs.value.clear();
      }
      std::lock_guard lock(manager.children.mutex);
      children.swap(manager.children.value);
    }
    for (auto& [mod_id, child] : children) {
      stop_process_group(manager, child);
      remove_quietly(companion_pid_path(data_dir, mod_id));
    }
  }
  manager.wait_for_stops_under_way();
}

void stop_companions_for_exit(CompanionManager& manager, const fs::path& data_dir) {
  manager.exiting.store(true);
  end_python_probes(manager);
  stop_all_companions(manager, data_dir);
}

}  // namespace km
