// One window program per data folder: an exclusive lock (flock) on a file in the data folder, held
// from before the start-up steps until the process ends. The kernel frees it at any end of the
// process, a kill -9 included, so no stale lock is ever left behind.
//
// The lock belongs to the open file, not to the process: a relaunch hands it down through exec
// (the descriptor kept open and named by an environment variable), and a process forked in
// between (the update's watcher) holds it too, so the new build, the watcher and a previous build
// started in the new build's place hold it in turn, without a moment in which another copy could
// take it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace km {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";
// Names the held lock's descriptor to the program a relaunch execs.
inline constexpr std::string_view kInstanceLockFdVariable = "KELVORS_MODS_LOCK_FD";

enum class InstanceLockState {
  Held,           // this process holds the lock until it ends
  HeldByAnother,  // another copy of the program runs on this data folder
  Unavailable,    // the lock file cannot be opened or locked; `problem` says why
};

struct InstanceLock {
  InstanceLockState state = InstanceLockState::Unavailable;
  std::string problem;
};

// Takes the lock of `data_dir` (creating the folder and the lock file when missing) for the rest
// of the process, without waiting. A descriptor a relaunch handed down is taken over when it is the
// lock file of this data folder; the variable is removed in any case, and a descriptor it names that
// is anything else is left alone. A second call answers Held at once.
InstanceLock take_instance_lock(const std::filesystem::path& data_dir);

// The descriptor of the held lock, or -1: a process forked to watch this one keeps it, and hands it
// to the program it execs in this one's place.
int held_instance_lock_descriptor();

// Just before the exec of a relaunch: the held lock's descriptor stays open across exec and the
// environment names it. Nothing when no lock is held. Every child started after this inherits it,
// which is meant for the relaunch's own processes only.
void hand_instance_lock_to_exec();

}  // namespace km
