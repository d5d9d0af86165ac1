// One window program per data folder: an exclusive lock (flock) on a file in the data folder, held
// from before the start-up steps until the process ends. The kernel frees it at any end of the
// process, a kill -9 included, so no stale lock is ever left behind.
//
// The lock belongs to the open file, not to the process: a relaunch hands it down through exec
// (the descriptor kept open and named by an environment variable), and a process forked in
// between (the update's watcher) holds it too, so the new build, the watcher and a previous build
// started in the new build's place hold it in turn, without a moment in which another copy could
// take it.
//
// Beside it, a shared record lock on the lock file's first byte (an open file description's lock,
// which exec and fork keep as they keep the lock itself) says that the holder's window is open: it
// is taken with the lock and given up when the window's loop has ended, before the exit handling.
// A start that finds the lock held so tells a copy whose window is open from one that is ending.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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

// True when the environment hands this process the lock of `data_dir` from a relaunch (the
// variable names an open descriptor of that lock file). Only looks: take_instance_lock takes it.
bool instance_lock_handed_down(const std::filesystem::path& data_dir);

// The window of this process is closed for good: the holder's mark of an open window is given up,
// the lock itself kept until the process ends. Not called for a relaunch, whose next program
// opens its window in this one's place. Nothing when no lock is held.
void note_window_closed();

// True when another process holds the lock of `data_dir` and its window is open (it has not
// called note_window_closed). False when nobody holds the mark; true as well when the mark cannot
// be asked for, so that such a start takes the holder for a running copy, as it would without it.
bool holder_window_open(const std::filesystem::path& data_dir);

// How long a start waits for a copy that is ending (its window closed, its exit handling stopping
// its companions) to give up the lock. The exit handling gives each companion 2 s to stop before
// it is killed, and ends every other child within a second.
inline constexpr std::chrono::milliseconds kEndingCopyLimit{10'000};

enum class EndingCopyWait {
  Taken,       // the copy has ended: this process holds the lock now
  WindowOpen,  // a copy with its window open holds it (the one found, one that took it meanwhile, another session's)
  StillHeld,   // the holder had not given it up within the limit
};
// A start that found the lock held: takes it once the copy that holds it has ended, looking every
// `round`, and calling `pause` between looks (it may serve the window backend's events meanwhile).
// A holder whose window is open ends the wait at its first look that finds it so (WindowOpen); a
// lock that cannot be taken for another reason ends it as StillHeld.
EndingCopyWait wait_for_ending_copy(const std::filesystem::path& data_dir, std::chrono::milliseconds limit,
                                    const std::function<void(std::chrono::milliseconds round)>& pause);

}  // namespace km
