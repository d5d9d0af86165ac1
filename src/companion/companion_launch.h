// Starting a mod's companion as a child of this application, collecting its end, and finding a
// copy started elsewhere through its pid file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/companion_manager.h"

namespace km {

// Starts (or finds running) the companion and records a fresh restart record for the watchdog.
// Clears `stopping` (unless the exit has begun) and the id's last exit and note first. When
// `still_wanted` answers false (a stop came first), it changes nothing and answers success.
Status start_tracked_companion(CompanionManager& manager, const std::filesystem::path& data_dir,
                               std::string_view mod_id, const Companion& companion,
                               const std::optional<std::string>& game_dir,
                               const std::function<bool()>& still_wanted = {});

// Starts the companion unless it already runs (own child, or a copy found through its pid file):
// page probe and port move, installed check, log rotation, the command, the pid file. Takes the
// id's launch lock, so two launches of one companion never both start it. Once every companion is
// being stopped (`stopping`, or the exit has begun), or when `still_wanted` answers false, it
// starts nothing and answers success.
Status launch_companion(CompanionManager& manager, const std::filesystem::path& data_dir, std::string_view mod_id,
                        const Companion& companion, const std::optional<std::string>& game_dir,
                        const std::function<bool()>& still_wanted = {});

// The same steps for a caller that already holds the id's launch lock.
Status start_tracked_companion_holding_lock(CompanionManager& manager, const std::filesystem::path& data_dir,
                                            std::string_view mod_id, const Companion& companion,
                                            const std::optional<std::string>& game_dir,
                                            const std::function<bool()>& still_wanted = {});
Status launch_companion_holding_lock(CompanionManager& manager, const std::filesystem::path& data_dir,
                                     std::string_view mod_id, const Companion& companion,
                                     const std::optional<std::string>& game_dir,
                                     const std::function<bool()>& still_wanted = {});

// True while this application's child for the id runs; when it has ended, its end is recorded as
// the id's last exit (reason, log tail, clean), its page forgotten and its pid file deleted.
bool poll_companion_child(CompanionManager& manager, const std::filesystem::path& data_dir, std::string_view mod_id);

// A copy of the companion started elsewhere, named by the pid file.
struct PidFileCompanion {
  bool running = false;
  uint32_t pid = 0;
};
// Checks the pid file's process: a plausible process id, alive, and its command line showing the
// module ("-m {module}") or the install folder. The answer is reused for 30 s unless `fresh`.
PidFileCompanion find_pid_file_companion(CompanionManager& manager, const std::filesystem::path& data_dir,
                                         std::string_view mod_id, std::string_view module, bool fresh = false);

// True when the text of a process command line shows this companion.
bool command_line_is_companion(std::string_view command_line, const std::filesystem::path& data_dir,
                               std::string_view mod_id, std::string_view module);
// The command line of a process as `ps` prints it (trimmed); none when it cannot be had, with
// `timed_out` set when `ps` hung and was killed.
std::optional<std::string> process_command_line(const CompanionManager& manager, uint32_t pid,
                                                bool* timed_out = nullptr);
// A process id a pid file may name: from 2 to the system's maximum, and neither this process nor
// its group.
bool plausible_companion_pid(uint64_t pid);

// The exit reason and clean flag of an ended child.
LastExit exit_record(const ExitStatus& status);

// The last `lines` non-blank lines of the log's last 64 KiB, each cut to 300 characters ("..."
// appended). A missing log gives none.
std::vector<std::string> read_log_tail(const std::filesystem::path& log, size_t lines);

// Turns a failed start into "could not start the companion: {error}".
Result<ChildProcess> spawn_companion_child(Result<ChildProcess> started);

}  // namespace km
