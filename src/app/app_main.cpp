#include "app/app_main.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>

#include "app/program_state.h"
#include "core/allocator_tuning.h"
#include "core/app_config.h"
#include "core/app_folder_check.h"
#include "core/core_texts.h"
#include "core/data_dir.h"
#include "core/idle_shell.h"
#include "core/instance_lock.h"
#include "core/process.h"
#include "core/quit_signals.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/shell.h"
#include "core/text.h"
#include "reports/screenshots.h"
#include "selftest/selftest.h"
#include "shell/shell_texts.h"
#include "updates/app_update_bundle.h"
#include "updates/app_update_relaunch.h"

namespace km {

LaunchChoice parse_command_line(const std::vector<std::string>& args) {
  LaunchChoice choice;
  const bool selftest = args.size() >= 2 && args[1] == kSelftestFlag;
  std::vector<std::string> selftest_values;
  for (size_t i = selftest ? 2 : 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kHelpFlag || arg == kShortHelpFlag) return LaunchChoice{.help = true};
    if (arg == kVersionFlag || arg == kShortVersionFlag) return LaunchChoice{.version = true};
    const bool window_option =
        !selftest && std::find(kWindowOptions.begin(), kWindowOptions.end(), arg) != kWindowOptions.end();
    if (arg.starts_with('-') && !window_option) {
      if (!choice.unknown_option) choice.unknown_option = arg;
    } else if (selftest) {
      selftest_values.push_back(arg);
    }
  }
  if (selftest && !choice.unknown_option) {
    choice.selftest = true;
    choice.report_path = !selftest_values.empty() ? selftest_values[0] : std::string(kDefaultSelftestReport);
    if (selftest_values.size() >= 2) choice.catalog_url = selftest_values[1];
  }
  return choice;
}

namespace {

// The end of --help: the folders this home uses, as a start would find them (nothing is made).
std::string usage_folders() {
  const Result<AppFolders> folders = resolve_app_folders();
  if (!folders.ok()) return texts::usage_no_folders(folders.error());
  return texts::usage_folders(folders->settings_dir.string(), folders->data_dir.string());
}

// The backend of a build without a window: the main thread's queue of posted work, drained once
// setup has run.
class HeadlessShell final : public IdleShell {
 public:
  void post_to_main(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  void request_restart() override { restart_ = true; }
  bool restart_requested() const { return restart_; }

  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> restart_{false};
};

class HeadlessWindowApp final : public WindowApp {
 public:
  int run(const WindowHooks& hooks) override {
    shell_ = new HeadlessShell;  // like the program's state, it lives until the process ends
    hooks.on_loop_started(*shell_);
    shell_->drain();
    if (hooks.on_loop_ended) hooks.on_loop_ended();
    return 0;
  }
  bool restart_requested() const override { return shell_ != nullptr && shell_->restart_requested(); }

 private:
  HeadlessShell* shell_ = nullptr;
};

// SIGTERM, SIGINT and SIGHUP end the application like a normal quit: the watcher asks the event
// loop to end, so the exit handling runs on the main thread. Until the window program's setup
// begins, a start has written nothing (it hands over, waits for a copy that is ending, or shows
// why it cannot run): a quit signal then ends it at once, as the signal's default action would.
enum StartPhase : int { kDeciding, kRunning, kEndingAtOnce };
std::atomic<int> g_start_phase{kDeciding};
std::atomic<ShellBackend*> g_running_shell{nullptr};
std::atomic<bool> g_quit_requested{false};

void ask_loop_to_end(ShellBackend& shell) {
  shell.post_to_main([&shell] { shell.request_exit(); });
}

void end_loop_on_quit_signal(int signal) {
  int deciding = kDeciding;
  if (g_start_phase.compare_exchange_strong(deciding, kEndingAtOnce)) {
    std::fflush(stderr);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  // A quit that comes before setup has finished (the run marker may be written already) is
  // kept, and setup's end turns it into the same normal quit.
  g_quit_requested = true;
  if (ShellBackend* shell = g_running_shell.load()) ask_loop_to_end(*shell);
}

// On the main thread, as the window program's setup begins: from now on a quit is a normal one.
void begin_running() {
  int deciding = kDeciding;
  if (g_start_phase.compare_exchange_strong(deciding, kRunning)) return;
  // A quit signal is ending the process this moment.
  for (;;) ::pause();
}

void install_quit_signals() {
  if (Status started = watch_quit_signals(end_loop_on_quit_signal, IgnoredQuitSignals::answered); !started.ok())
    fatal(texts::thread_start_failed("quit signal", started.error()));
}

// A start that does not become the window program ends here, having written nothing: `said` (when
// not empty) goes to the standard error.
[[noreturn]] void end_start(int code, std::string_view said = {}) {
  if (!said.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(said.size()), said.data());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// A start that cannot run says why, on the standard error and in a message window, and ends with
// status 1. No crash is recorded: nothing went wrong in the program.
[[noreturn]] void end_start_with_problem(WindowApp& window, const std::string& headline, const std::string& details) {
  std::fprintf(stderr, "%s\n%s\n", headline.c_str(), details.c_str());
  std::fflush(stderr);
  window.show_start_problem(headline, details);
  end_start(1);
}

// How this start became the one window program (the diagnostics say it).
struct OneWindowProgram {
  bool app_id_owned = false;
  std::optional<std::string> lock_problem;  // the data folder's lock could not be taken: why
};

// One window program per player, decided before the crash check and before any interrupted
// operation is finished; a start that does not run reads, writes and recovers nothing. In a
// desktop session the program's id on the session bus decides, whatever data folder a start would
// use: a start that finds it held asks that copy to bring its window forward, and ends. Underneath,
// and where there is no bus or between sessions, the data folder's lock decides: a start that
// finds it held by a copy whose window is open ends; one whose holder is ending (its window closed,
// its exit handling running) waits for it and then runs. A lock that cannot be taken although the
// folder works (a file system without locks) lets the start go on, said on the standard error and
// in the diagnostics; a folder the program cannot write ends the start with the reason.
OneWindowProgram become_the_window_program(WindowApp& window, const Result<AppFolders>& folders) {
  const bool relaunched = folders.ok() && instance_lock_handed_down(folders->data_dir);
  const AppIdClaim claim = window.claim_app_id(!relaunched);
  if (claim == AppIdClaim::HandedOver) end_start(0);
  if (claim == AppIdClaim::NotAnswered && !relaunched) end_start(0, texts::kAlreadyRunning);
  OneWindowProgram program;
  program.app_id_owned = claim == AppIdClaim::Owned;

  if (!folders.ok()) end_start_with_problem(window, std::string(texts::kNoHomeHeadline), folders.error());
  const std::vector<FolderProblem> problems = find_app_folder_problems(*folders);
  if (!problems.empty()) {
    const FolderProblemMessage message = folder_problem_message(problems, current_user_name());
    end_start_with_problem(window, message.headline, message.details);
  }

  const std::filesystem::path& data_dir = folders->data_dir;
  const InstanceLock lock = take_instance_lock(data_dir);
  if (lock.state == InstanceLockState::HeldByAnother) {
    const auto serve = [&window](std::chrono::milliseconds round) { window.serve_while_waiting(round); };
    switch (wait_for_ending_copy(data_dir, kEndingCopyLimit, serve)) {
      case EndingCopyWait::Taken: break;
      case EndingCopyWait::WindowOpen: end_start(0, texts::kAlreadyRunning);
      case EndingCopyWait::StillHeld:
        end_start(1, texts::still_ending(std::chrono::duration_cast<std::chrono::seconds>(kEndingCopyLimit).count()));
    }
  } else if (lock.state == InstanceLockState::Unavailable) {
    program.lock_problem = lock.problem;
    std::fprintf(stderr, "Kelvor's Mods: %s\n", lock.problem.c_str());
  }
  return program;
}

[[noreturn]] void run_window_application(int argc, char** argv, ShellFactory make_window) {
  // Before any child is started: the descriptor an update's relaunch handed down is not theirs.
  take_started_channel();
  // Before anything else can switch the install path.
  const std::filesystem::path executable = installed_executable_path();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");

  // This start's folders, worked out once: the crash capture, the folder check, the lock, setup and
  // the relaunch are all handed these. The crash folder is the data folder, so the next start reads
  // what a crash wrote.
  const Result<AppFolders> folders = resolve_app_folders();
  if (folders.ok()) install_crash_capture(folders->data_dir, config::kVersion);
  install_quit_signals();

  auto window = (make_window != nullptr ? make_window : make_headless_window_app)(argc, argv);
  if (!window.ok()) {
    // Before setup: no run marker is written yet, and no crash is recorded for a missing display.
    if (window.error() == shell_texts::kNoDisplay) end_start(1, window.error());
    fatal(texts::app_build_failed(window.error()));
  }

  const OneWindowProgram one = become_the_window_program(**window, folders);

  // A build on trial after an update: when its last start did not end well, the previous build
  // runs in its place; otherwise a watcher judges this session.
  judge_start_on_trial(executable, folders->data_dir, args, [&args](const std::filesystem::path& program) {
    hand_instance_lock_to_exec();
    return exec_installed_executable(program, args);
  });

  // Never destroyed: detached threads may still use it while the process ends.
  auto* state = new ProgramState;
  state->core.executable = executable;
  state->core.app_id_owned = one.app_id_owned;
  state->core.instance_lock_problem = one.lock_problem;
  const AppFolders& app_folders = *folders;
  std::atomic<bool> set_up{false};
  WindowHooks hooks;
  hooks.on_loop_started = [state, &set_up, &app_folders](ShellBackend& shell) {
    begin_running();
    Status started = setup(*state, &shell, app_folders);
    if (!started.ok()) fatal(texts::setup_failed(started.error()));
    set_up = true;
    // Stored before the flag is read, as the watcher sets the flag before it reads the shell: a
    // quit during setup is seen by at least one of the two.
    g_running_shell = &shell;
    if (g_quit_requested) ask_loop_to_end(shell);
  };
  hooks.on_command = [state, &set_up](std::string_view name, json args, Responder reply) {
    if (!set_up) fatal(texts::kNoAppStateStored);
    // After an update, a build whose dispatcher fails a command of its page (a name it does not
    // know, arguments it does not take) has not proven itself.
    const bool known = dispatch_command(*state, name, std::move(args), std::move(reply), note_dispatcher_failure);
    if (!known) note_dispatcher_failure();
    return known;
  };
  hooks.on_user_files = [state](const std::vector<std::string>& paths) { remember_user_files(state->reports, paths); };
  // After an update, the new build's trial begins once its window is shown and its page has loaded
  // with its first command answered.
  hooks.on_page_ready = [] { note_page_ready(); };
  hooks.on_window_shown = [] { note_window_shown(); };
  // A relaunch's next program opens its window in this one's place; otherwise a start from now on
  // waits for this copy's end instead of taking it for a running window. The mark goes before the
  // program's id does, so that no start finds the id free and the window still marked open.
  WindowApp& window_app = **window;
  hooks.on_loop_ended = [&window_app] {
    if (!window_app.restart_requested()) note_window_closed();
  };

  const int code = (*window)->run(hooks);
  const bool restart = (*window)->restart_requested();
  // For a backend that does not call on_loop_ended (giving the mark up again does nothing).
  if (!restart) note_window_closed();
  end_program(set_up ? state : nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // The exit handling has run to its end: a clean quit, which proves a new build after its trial.
  say_quit();
  if (restart) {
    // The exit handling has run: the new process finds no companion of ours and no run marker.
    // After an update, the new build is started from its own folder, and should it not start, the
    // one that ran until now is started again through the install path. The data folder's lock
    // goes down to each of them (and to the watcher of the new build's start), so no other copy
    // can start in between.
    hand_instance_lock_to_exec();
    const std::string failure = exec_updated_build(
        executable, app_folders.data_dir, args,
        [&args](const std::filesystem::path& program) { return exec_installed_executable(program, args); });
    std::fprintf(stderr, "%s\n", shell_texts::relaunch_failed(failure).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::_Exit(code);
}

}  // namespace

std::filesystem::path installed_executable_path() {
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::filesystem::path canonical = std::filesystem::weakly_canonical(link, ec);
  return executable_through_install_link(ec ? link : canonical);
}

std::string exec_installed_executable(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  if (executable.empty()) return "the installed executable is not known";
  std::vector<std::string> copies = args;
  if (copies.empty()) copies.push_back(executable.string());
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return last_os_error_text();
}

Result<std::unique_ptr<WindowApp>> make_headless_window_app(int, char**) {
  return std::unique_ptr<WindowApp>(std::make_unique<HeadlessWindowApp>());
}

int app_main(int argc, char** argv, ShellFactory make_window) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const LaunchChoice choice = parse_command_line(args);
  // Answered before anything starts: no window, no display, no data folder.
  if (choice.version || choice.help) {
    const std::string text =
        choice.version ? texts::version_line(config::kVersion) + "\n" : std::string(texts::kUsage) + usage_folders();
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (choice.unknown_option) {
    std::fprintf(stderr, "%s\n\n%s", texts::unknown_option(*choice.unknown_option).c_str(),
                 (std::string(texts::kUsage) + usage_folders()).c_str());
    return 2;
  }
  keep_large_blocks_for_reuse();
  if (choice.selftest) {
    const int code = run_selftest(choice.report_path, choice.catalog_url);
    // A companion whose stop failed, or anything else the run started, ends with the run.
    end_every_child();
    return code;
  }
  run_window_application(argc, argv, make_window);
}

}  // namespace km
