// The relaunch after an update, and the new build's word that it has started and works.
//
// An install leaves the new build unlinked beside the install path (PendingBuild). The relaunch
// replaces the process with the new build's executable, started from its own versioned folder
// (the same process id, so whatever started the application still waits on it). Before that, a
// watcher process of its own is started: it holds the reading end of a pipe whose writing end the
// new build inherits, named to it by the environment variable KELVORS_MODS_STARTED_FD.
//
// What counts as "the new build works": its page has loaded and the first page command it
// answered was answered without an error (the build then writes the word "started"), and after
// that it either ran for the trial time without ending, or ended by a clean quit (its exit
// handling ran to the end, after which it writes "quit"). Only then does the watcher rename the
// prepared link over the install path and remove the previous build. A build that answers its
// first command with an error ("failed"), ends or closes the pipe without "quit" (a crash, a
// kill), or stays silent for longer than the start limit, is stopped (if it still runs) and the
// previous build, to which the install path has led all along, is started through it in its
// place; its page says that the update could not start (read_update_try). A build that quits
// cleanly before its page was up was closed by the player: nothing is started again, the install
// path stays on the previous build, and the next start says so and offers the update again. The
// previous build's start-up removes the new build. An exec that fails in the relaunching process
// itself is handled there: the watcher is told to stand down, and the process execs the previous
// build at once. So at every moment, whatever is killed, the install path leads to a build that
// has worked before, or to the new one after it has shown that it works.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/app_update_bundle.h"

namespace km {

// The environment variable that names the word's file descriptor to the new build.
inline constexpr std::string_view kStartedFdVariable = "KELVORS_MODS_STARTED_FD";
// The words a new build writes there: "started" once its page has loaded and its first answered
// page command was answered without an error, "failed" when that answer was an error, and "quit"
// when its exit handling has run to the end.
inline constexpr std::string_view kStartedWord = "started\n";
inline constexpr std::string_view kFirstAnswerFailedWord = "failed\n";
inline constexpr std::string_view kQuitWord = "quit\n";
// How long a new build may take to say that its page is up. A WebKitGTK window comes up in
// seconds; the bound leaves room for a loaded two-core machine with a cold disk.
inline constexpr std::chrono::milliseconds kNewBuildStartLimit{60'000};
// How long a new build must then run without ending before it counts as working (a clean quit
// before then counts too): a build that crashes as it begins its work is rolled back.
inline constexpr std::chrono::milliseconds kNewBuildTrial{20'000};
// How long a silent new build is given to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kNewBuildStopGrace{5'000};

// The watcher's steps, in the order it takes them.
enum class WatcherStep {
  Waiting,           // started, waiting for the word
  OnTrial,           // its page is up; the watcher waits out the trial
  Confirmed,         // it ran through the trial or quit cleanly; the install path is switched next
  LinkSwitched,      // the install path leads to the new build; the previous one is still there
  PreviousSetAside,  // the previous build lies in the temporary folder, which is removed next
  NewBuildFailed,    // the new build failed, ended or stayed silent; it is stopped next
  NewBuildStopped,   // it has ended; the previous build is started next
  ClosedBeforeUp,    // the player closed it before its page was up; the watcher records it and ends
};

struct RelaunchOptions {
  std::chrono::milliseconds start_limit = kNewBuildStartLimit;
  std::chrono::milliseconds trial = kNewBuildTrial;
  // Called by the watcher before each step with the new build's process id; a test stops processes
  // there. It runs in a forked child of a process with threads: async-signal-safe calls only.
  void (*before_watcher_step)(WatcherStep step, pid_t new_build) = nullptr;
};

// At the very start of the window application: takes over the word's descriptor when this process
// was started by an update's relaunch (closed on exec from now on, and the variable removed, so no
// child inherits either). Only a pipe's writing end above standard error is taken: a variable that
// names anything else is removed and the descriptor left alone.
void take_started_channel();
// Notes whether the first page command that was answered was answered without an error; only the
// first call counts.
void note_first_command_answer(bool ok);
// Once the page has loaded and its first command was answered: says "started", or "failed" when
// that answer was an error. Nothing when this start was not an update's relaunch.
void say_page_up();
// At the end of a clean quit, after the exit handling: says "quit" and closes the channel.
void say_quit();
// What the window application tells the relaunch by the names of the trial: that its main window
// is shown (not counted yet), that its page has loaded with its first command answered (say_page_up),
// and that its dispatcher failed a command of its page (a first answer with an error).
void note_window_shown();
void note_page_ready();
void note_dispatcher_failure();
// After the data folder's lock is held, before setup: where a later start will judge a build that
// an update started; nothing yet.
void judge_start_on_trial(const std::filesystem::path& executable, const std::vector<std::string>& args,
                          const std::function<std::string(const std::filesystem::path& program)>& exec);

// What the last update's try left for the page, in the data folder: a new build that was rolled
// back, or closed by the player before its page was up.
inline constexpr std::string_view kUpdateTryRecord = "update-try.txt";
struct UpdateTry {
  bool closed = false;   // closed by the player before its page was up, else rolled back
  std::string version;   // the version that was tried
  std::string previous;  // the version that ran before, and runs again
  std::string reason;    // why it counts as not started
};
// The record, when there is one and it reads.
std::optional<UpdateTry> read_update_try(const std::filesystem::path& data_dir);
// Removes it: a new try starts, or a build has shown that it works.
void forget_update_try(const std::filesystem::path& data_dir);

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
