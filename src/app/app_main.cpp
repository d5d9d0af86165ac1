#include "app/app_main.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>

#include "app/program_state.h"
#include "core/allocator_tuning.h"
#include "core/app_config.h"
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
  if (args.size() >= 2 && args[1] == kSelftestFlag) {
    choice.selftest = true;
    choice.report_path = args.size() >= 3 ? args[2] : std::string(kDefaultSelftestReport);
    if (args.size() >= 4) choice.catalog_url = args[3];
    return choice;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kHelpFlag) return LaunchChoice{.help = true};
    if (arg == kVersionFlag) return LaunchChoice{.version = true};
    const bool window_option = std::find(kWindowOptions.begin(), kWindowOptions.end(), arg) != kWindowOptions.end();
    if (arg.starts_with('-') && !window_option && !choice.unknown_option) choice.unknown_option = arg;
  }
  return choice;
}

namespace {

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
    return 0;
  }
  bool restart_requested() const override { return shell_ != nullptr && shell_->restart_requested(); }

 private:
  HeadlessShell* shell_ = nullptr;
};

// SIGTERM, SIGINT and SIGHUP end the application like a normal quit: the watcher asks the event
// loop to end, so the exit handling runs on the main thread.
std::atomic<ShellBackend*> g_running_shell{nullptr};
std::atomic<bool> g_quit_requested{false};

void ask_loop_to_end(ShellBackend& shell) {
  shell.post_to_main([&shell] { shell.request_exit(); });
}

void end_loop_on_quit_signal(int /*signal*/) {
  // A quit that comes before setup has finished (the run marker may be written already) is
  // kept, and setup's end turns it into the same normal quit.
  g_quit_requested = true;
  if (ShellBackend* shell = g_running_shell.load()) ask_loop_to_end(*shell);
}

void install_quit_signals() {
  if (Status started = watch_quit_signals(end_loop_on_quit_signal, IgnoredQuitSignals::answered); !started.ok())
    fatal(texts::thread_start_failed("quit signal", started.error()));
}

[[noreturn]] void run_window_application(int argc, char** argv, ShellFactory make_window) {
  // Before any child is started: the descriptor an update's relaunch handed down is not theirs.
  take_started_channel();
  // Before anything else can switch the install path.
  const std::filesystem::path executable = installed_executable_path();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");

  // The crash folder is the data folder, so the next start reads what a crash wrote.
  if (auto crash_dir = resolve_data_dir(); crash_dir.ok()) install_crash_capture(*crash_dir, config::kVersion);
  install_quit_signals();

  auto window = (make_window != nullptr ? make_window : make_headless_window_app)(argc, argv);
  if (!window.ok()) {
    // Before setup: no run marker is written yet, and no crash is recorded for a missing display.
    if (window.error() == shell_texts::kNoDisplay) {
      std::fprintf(stderr, "%s\n", window.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    fatal(texts::app_build_failed(window.error()));
  }

  // One window program per data folder, decided before the crash check and before any interrupted
  // operation is finished. A second start reads, writes and recovers nothing: it asks the running
  // copy to bring its window forward, and ends. (A data folder that cannot be found is setup's
  // error, as before.)
  if (auto data_dir = resolve_data_dir(); data_dir.ok()) {
    const InstanceLock lock = take_instance_lock(*data_dir);
    if (lock.state == InstanceLockState::HeldByAnother) {
      if (!(*window)->present_running_copy()) std::fprintf(stderr, "%s\n", std::string(texts::kAlreadyRunning).c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }
    if (lock.state == InstanceLockState::Unavailable) std::fprintf(stderr, "Kelvor's Mods: %s\n", lock.problem.c_str());
  }

  // A build on trial after an update: when its last start did not end well, the previous build
  // runs in its place; otherwise a watcher judges this session.
  judge_start_on_trial(executable, args, [&args](const std::filesystem::path& program) {
    hand_instance_lock_to_exec();
    return exec_installed_executable(program, args);
  });

  // Never destroyed: detached threads may still use it while the process ends.
  auto* state = new ProgramState;
  state->core.executable = executable;
  std::atomic<bool> set_up{false};
  WindowHooks hooks;
  hooks.on_loop_started = [state, &set_up](ShellBackend& shell) {
    Status started = setup(*state, &shell);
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

  const int code = (*window)->run(hooks);
  end_program(set_up ? state : nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // The exit handling has run to its end: a clean quit, which proves a new build after its trial.
  say_quit();
  if ((*window)->restart_requested()) {
    // The exit handling has run: the new process finds no companion of ours and no run marker.
    // After an update, the new build is started from its own folder, and should it not start, the
    // one that ran until now is started again through the install path. The data folder's lock
    // goes down to each of them (and to the watcher of the new build's start), so no other copy
    // can start in between.
    hand_instance_lock_to_exec();
    const std::string failure = exec_updated_build(executable, args, [&args](const std::filesystem::path& program) {
      return exec_installed_executable(program, args);
    });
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
    const std::string text = choice.version ? texts::version_line(config::kVersion) + "\n" : std::string(texts::kUsage);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (choice.unknown_option) {
    std::fprintf(stderr, "%s\n\n%s", texts::unknown_option(*choice.unknown_option).c_str(),
                 std::string(texts::kUsage).c_str());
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
