// The relaunch after an update, and the new build's word that it has started.
//
// An install leaves the new build unlinked beside the install path (PendingBuild). The relaunch
// replaces the process with the new build's executable, started from its own versioned folder
// (the same process id, so whatever started the application still waits on it). Before that, a
// watcher process of its own is started: it holds the reading end of a pipe whose writing end the
// new build inherits, named to it by the environment variable KELVORS_MODS_STARTED_FD. A build
// whose page has loaded and whose bridge has answered the page's first command writes the word
// "started" and a newline there. Only then does the watcher rename the prepared link over the
// install path and remove the previous build. When the new process ends, closes the pipe or stays
// silent for longer than the start limit, the watcher stops it (if it still runs) and starts the
// previous build through the install path, which has led to it all along; that build's start-up
// removes the new build, and the update check offers the update again. An exec that fails in the
// relaunching process itself is handled there: the watcher is told to stand down, and the process
// execs the previous build at once. So at every moment, whatever is killed, the install path leads
// to a build that has shown its page before, or to the new one after it has.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/app_update_bundle.h"

namespace km {

// The environment variable that names the word's file descriptor to the new build.
inline constexpr std::string_view kStartedFdVariable = "KELVORS_MODS_STARTED_FD";
// The word: a build says it once, when its page has loaded and its bridge has answered.
inline constexpr std::string_view kStartedWord = "started\n";
// How long a new build may take to say the word. A WebKitGTK window comes up in seconds; the
// bound leaves room for a loaded two-core machine with a cold disk.
inline constexpr std::chrono::milliseconds kNewBuildStartLimit{60'000};
// How long a silent new build is given to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kNewBuildStopGrace{5'000};

// The watcher's steps, in the order it takes them.
enum class WatcherStep {
  Waiting,           // started, waiting for the word
  WordHeard,         // the new build said it; the install path still leads to the previous build
  LinkSwitched,      // the install path leads to the new build; the previous one is still there
  PreviousSetAside,  // the previous build lies in the temporary folder, which is removed next
  NewBuildFailed,    // the new build ended or stayed silent; it is stopped next
  NewBuildStopped,   // it has ended; the previous build is started next
};

struct RelaunchOptions {
  std::chrono::milliseconds start_limit = kNewBuildStartLimit;
  // Called by the watcher before each step with the new build's process id; a test stops processes
  // there. It runs in a forked child of a process with threads: async-signal-safe calls only.
  void (*before_watcher_step)(WatcherStep step, pid_t new_build) = nullptr;
};

// At the very start of the window application: takes over the word's descriptor when this process
// was started by an update's relaunch (closed on exec from now on, and the variable removed, so no
// child inherits either). Only a pipe's writing end above standard error is taken: a variable that
// names anything else is removed and the descriptor left alone.
void take_started_channel();
// Says the word once the page has loaded and the bridge has answered; nothing when this start was
// not an update's relaunch.
void say_started();

// The pending build of this process's update, kept for the relaunch (exec_updated_build).
void keep_pending_build_for_relaunch(PendingBuild pending, RelaunchOptions options = {});
// Drops the kept build, removing it (a relaunch that returned, as a test's does).
void drop_pending_build();

// The relaunch: execs, through `exec` (which returns only when it failed, with the reason), the
// program to start with `args` (argv[0] included). `executable` is the installed executable. With
// a kept build, the new build's executable is started under the watcher described above; when that
// exec fails, the kept build is removed and `exec` runs once more with the executable through the
// install path, starting the previous build. Answers the last failure.
std::string exec_updated_build(const std::filesystem::path& executable, const std::vector<std::string>& args,
                               const std::function<std::string(const std::filesystem::path& program)>& exec);

}  // namespace km
