// The relaunch after an update, and the trial of the new build until it has proven itself.
//
// An install leaves the new build unlinked beside the install path (PendingBuild). The relaunch
// replaces the process with the new build's executable, started from its own versioned folder
// (the same process id, so whatever started the application still waits on it). Before that, a
// watcher process of its own is started: it holds the reading end of a pipe whose writing end the
// new build inherits, named to it by the environment variable KELVORS_MODS_STARTED_FD.
//
// A new build is unproven until it has ended one session cleanly (its window closed, a logout)
// after running at least the trial's time with its window shown, its page loaded and the commands
// its page sent answered without a failure of the dispatcher itself. It says "started" once its
// window is shown, its page has loaded and every command answered so far was run; the watcher then
// makes the previous build's link beside the install path and switches the install path to the new
// build by one rename. From then on the build is on trial: the previous build stays beside it, and
// going back is one rename of the previous build's link over the install path. The watcher stays
// for the whole session. A new build that ends, crashes, stays silent, fails a command in the
// dispatcher ("failed") or never shows its window before the trial's time has passed is stopped,
// the install path goes back, and the previous build is started in its place; its page says that
// the update could not start (read_update_try). After the trial, a clean quit ("quit") proves the
// build: the previous build's link and the previous build are removed. An end without a clean quit
// after the trial, or a dispatcher failure at any time, leads the install path back and removes the
// new build when its window has gone; nothing is started in its place. A quit during the trial
// proves nothing: the build stays on trial, and its next start goes on judging it.
//
// Every later start of a build on trial first reads how its last start ended: when the watcher
// recorded a failure that it could not finish, or the run marker shows that the last start ended
// without a clean quit (the watcher was killed with it, by a power cut say), this start leads the
// install path back and runs the previous build instead; otherwise it starts a watcher of its own
// for this session, which judges it as above (without a switch: the install path leads to it
// already). The previous build's start-up removes a new build that was not kept.
//
// A build that quits cleanly before its page was up at its relaunch was closed by the player:
// nothing is started again, the install path stays on the previous build, and the next start says
// so and offers the update again. An exec that fails in the relaunching process itself is handled
// there: the watcher is told to stand down, and the process execs the previous build at once. So
// at every moment, whatever is killed, the install path leads to a build that has worked before, or
// to the new one, which goes back to the previous one at its next start when it did not end well.
//
// The watcher keeps only its channel, the process descriptor, the data folder's lock and the
// update's folder locks (every other descriptor it inherited, the previous build's connections to
// its web processes among them, is closed), and ends on SIGTERM, SIGINT and SIGHUP (a logout)
// leaving the install as the rules above have it.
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
// The words a new build writes there: "loaded" once its page has loaded while its window is not
// shown yet, "started" once its window is shown and its page has loaded with every command answered
// so far run, "failed" when the dispatcher failed one of its page's commands, and "quit" when its
// exit handling has run to the end.
inline constexpr std::string_view kLoadedWord = "loaded\n";
inline constexpr std::string_view kStartedWord = "started\n";
inline constexpr std::string_view kFailedWord = "failed\n";
inline constexpr std::string_view kQuitWord = "quit\n";
// How long a new build may take to say that its page is up. A WebKitGTK window comes up in
// seconds; the bound leaves room for a loaded two-core machine with a cold disk.
inline constexpr std::chrono::milliseconds kNewBuildStartLimit{60'000};
// How long a new build must then run without failing before a clean quit proves it: a build that
// crashes as it begins its work is rolled back at once, and the previous build started in its place.
inline constexpr std::chrono::milliseconds kNewBuildTrial{20'000};
// How long a silent new build is given to end after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kNewBuildStopGrace{5'000};

// The watcher's steps, in the order it takes them.
enum class WatcherStep {
  Waiting,           // started, waiting for the word
  OnTrial,           // its window shows its page; at the relaunch, the install path is switched next
  PreviousKept,      // the previous build's link is made; the install path is switched next
  LinkSwitched,      // the install path leads to the new build, which is on trial
  TrialPassed,       // the trial's time has passed; a clean quit proves it
  Proven,            // it quit cleanly after its trial; the previous build's link goes next
  PreviousLetGo,     // the previous build's link is gone; the previous build is set aside next
  PreviousSetAside,  // the previous build lies in the temporary folder, which is removed next
  NewBuildFailed,    // the new build failed, ended or stayed silent; it is stopped next
  NewBuildStopped,   // it has ended; what became of the try is recorded next
  TryRecorded,       // the record is written; the install path goes back next
  LinkBack,          // the install path leads to the previous build; it starts, or the new build goes
  NewBuildSetAside,  // the new build lies in the temporary folder, which is removed next
  ClosedBeforeUp,    // the player closed it before its page was up; the watcher records it and ends
};

// The steps of a start of a build on trial that goes back to the previous build.
enum class TrialStartStep {
  Judged,       // its last start did not end well; what became of the try is recorded next
  TryRecorded,  // the install path goes back next
  LinkBack,     // the install path leads to the previous build, which is started next
};

struct RelaunchOptions {
  std::chrono::milliseconds start_limit = kNewBuildStartLimit;
  std::chrono::milliseconds trial = kNewBuildTrial;
  // Called by the watcher before each step with the new build's process id; a test stops processes
  // there. It runs in a forked child of a process with threads: async-signal-safe calls only.
  void (*before_watcher_step)(WatcherStep step, pid_t new_build) = nullptr;
  // Called before each step of a start that goes back to the previous build.
  void (*before_trial_start_step)(TrialStartStep step) = nullptr;
};

// At the very start of the window application: takes over the word's descriptor when this process
// was started by an update's relaunch (closed on exec from now on, and the variable removed, so no
// child inherits either). Only a pipe's writing end above standard error is taken: a variable that
// names anything else is removed and the descriptor left alone.
void take_started_channel();
// What the window application tells the watcher through the channel (nothing without one). Each
// may be called on any thread.
void note_window_shown();        // the main window is shown (mapped)
void note_page_ready();          // the page has loaded and its first command was answered
void note_dispatcher_failure();  // the dispatcher failed a command of the page
// At the end of a clean quit, after the exit handling: says "quit" and closes the channel.
void say_quit();
// True while this process is a new build whose start a watcher judges.
bool running_on_trial();

// The options the start of a build on trial judges it with; the shipped program keeps the
// defaults, a test shortens them.
void set_trial_options(RelaunchOptions options);

// After the data folder's lock is held, before setup: when `executable` (through the install path)
// is a build on trial and this start was not an update's relaunch, reads how its last start ended
// (in `data_dir`, the data folder of this start, which also keeps the try's record).
// When that was not well, the install path goes back and `exec` (which returns only when it failed,
// with the reason) runs the previous build through it; when it returns, the start ends with status
// 1. Otherwise a watcher is started for this session, which starts the previous build with `args`
// (argv[0] included) when this one fails during its trial.
void judge_start_on_trial(const std::filesystem::path& executable, const std::filesystem::path& data_dir,
                          const std::vector<std::string>& args,
                          const std::function<std::string(const std::filesystem::path& program)>& exec);

// What the last update's try left for the page, in the data folder: a new build that was rolled
// back, or closed by the player before its page was up. It is written whole or not at all.
inline constexpr std::string_view kUpdateTryRecord = "update-try.txt";
struct UpdateTry {
  bool closed = false;   // closed by the player before its page was up, else rolled back
  std::string version;   // the version that was tried
  std::string previous;  // the version that ran before, and runs again
  std::string reason;    // why it counts as not started
};
// The record, when there is one and it reads.
std::optional<UpdateTry> read_update_try(const std::filesystem::path& data_dir);
// Removes it: a new try starts, or a build has proven itself.
void forget_update_try(const std::filesystem::path& data_dir);

// The pending build of this process's update, kept for the relaunch (exec_updated_build).
void keep_pending_build_for_relaunch(PendingBuild pending, RelaunchOptions options = {});
// Drops the kept build, removing it (a relaunch that returned, as a test's does).
void drop_pending_build();

// The relaunch: execs, through `exec` (which returns only when it failed, with the reason), the
// program to start with `args` (argv[0] included). `executable` is the installed executable, and
// `data_dir` the data folder of this start, where the try's record is kept. With
// a kept build, the new build's executable is started under the watcher described above; when that
// exec fails, the kept build is removed and `exec` runs once more with the executable through the
// install path, starting the previous build. Answers the last failure.
std::string exec_updated_build(const std::filesystem::path& executable, const std::filesystem::path& data_dir,
                               const std::vector<std::string>& args,
                               const std::function<std::string(const std::filesystem::path& program)>& exec);

}  // namespace km
