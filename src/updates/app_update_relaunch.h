// The relaunch after an update, and the new build's word that it has started.
//
// The relaunch replaces the process with the installed executable (the same process id, so
// whatever started the application still waits on it). Before that, a watcher process of its own
// is started: it holds the reading end of a pipe whose writing end the new build inherits, named
// to it by the environment variable KELVORS_MODS_STARTED_FD. A build that has finished its
// start-up steps with its window shown writes the word "started" and a newline there. Only then
// does the watcher remove the previous build. When the new process ends, closes the pipe or stays
// silent for longer than the start limit, the watcher stops it (if it still runs), switches the
// install path back to the previous build and starts that, with the same arguments. An exec that
// fails in the relaunching process itself is handled there: the watcher is told to stand down, and
// the process puts the previous build back and execs it at once.
#pragma once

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
// The word: a build says it once, when its start-up steps are done and its window is shown.
inline constexpr std::string_view kStartedWord = "started\n";
// How long a new build may take to say the word. A WebKitGTK window comes up in seconds; the
// bound leaves room for a loaded two-core machine with a cold disk.
inline constexpr std::chrono::milliseconds kNewBuildStartLimit{60'000};
// How long a silent new build is given to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kNewBuildStopGrace{5'000};

// At the very start of the window application: takes over the word's descriptor when this process
// was started by an update's relaunch (closed on exec from now on, and the variable removed, so no
// child inherits either). Nothing otherwise.
void take_started_channel();
// Says the word once start-up is done; nothing when this start was not an update's relaunch.
void say_started();

// The previous build of this process's update, kept for the relaunch (exec_updated_build), and
// the time the new build is given to say the word.
void keep_previous_build_for_relaunch(PreviousBuild previous,
                                      std::chrono::milliseconds start_limit = kNewBuildStartLimit);
// Drops the kept build (a relaunch that returned, as a test's does).
void drop_previous_build();

// The relaunch's exec of the installed `executable` with `args` (argv[0] included), done by `exec`
// (which returns only when it failed, with the reason). With a kept build the watcher described
// above guards the new build's start; when the exec itself fails, the kept build is put back and
// `exec` runs once more, starting it. Answers the last failure.
std::string exec_updated_build(const std::filesystem::path& executable, const std::vector<std::string>& args,
                               const std::function<std::string()>& exec);

}  // namespace km
