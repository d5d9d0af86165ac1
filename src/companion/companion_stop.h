// Whether a mod's companion runs, and stopping it.
#pragma once

#include <filesystem>
#include <string_view>

#include "companion/companion_manager.h"

namespace km {

// This application's child runs, or the pid file names a live process that is this companion.
bool companion_running(CompanionManager& manager, const std::filesystem::path& data_dir, std::string_view mod_id,
                       std::string_view module);

// Stops a child already taken out of `children`: SIGTERM to its group, up to 20 waits of 100 ms,
// then SIGKILL to the group and the child, and the child reaped. The leader's end is only
// observed, not collected, until the group's SIGKILL is out, so the group id cannot be reused by
// another process in between. A stop records no last exit.
void stop_process_group(CompanionManager& manager, ChildProcess& child);

// The stop of a companion found through its pid file (the caller has read it): the process is
// verified afresh through a process descriptor before every signal, its group is signalled only
// while it leads it, and SIGKILL is sent only while it is still alive.
void stop_pid_file_process(CompanionManager& manager, const std::filesystem::path& data_dir, std::string_view mod_id,
                           std::string_view module, uint32_t pid);

// stop_companion for a caller that already holds the id's launch lock. `stops_a_start`: a start
// of the companion was under way and this stop ended it, so nothing running is no refusal.
Status stop_companion_holding_lock(CompanionManager& manager, const std::filesystem::path& data_dir,
                                   std::string_view mod_id, std::string_view module, bool stops_a_start = false);

}  // namespace km
