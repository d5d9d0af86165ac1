// kelvors-mods as a test sees it: the real start-up, setup, exit handling and relaunch of app_main
// with a window backend that has no window (its "page" is up as soon as the loop has started).
// Started by the relaunch tests as the installed executable of an install path in a temporary
// folder, it puts the build in the archive named by KM_RELAUNCH_ARCHIVE beside it (the install
// step of an update, as version KM_RELAUNCH_VERSION, keeping the new build pending for the relaunch
// as the update command does), then calls the real relaunch from a worker thread. The new
// executable proves that it ran, with which arguments, and that the exit handling had run before.
// With KM_RELAUNCH_NEW_PROGRAM={program}, the new build's executable is then replaced by that
// program (linked, else copied), so that a new build runs the real start-up from its own folder.
//
// It plays three parts:
// - The new build, when it runs from the folder of version KM_RELAUNCH_VERSION (or when
//   KM_PROBE_FIRST_COMMAND={name} is set): it answers the page's first command (KM_PROBE_FIRST_COMMAND,
//   default game_info; an unknown name fails), shows its window (not with KM_PROBE_WINDOW=hidden), says
//   that its page is up, answers the commands of KM_PROBE_MORE_COMMANDS (names joined by ","), adds
//   a line with the build folder it runs from to $HOME/new-build-ran, and then does what
//   KM_PROBE_THEN says: "wait" (the default) until it is asked to quit, "quit-after:{ms}" (a clean
//   quit), "crash-after:{ms}" (SIGSEGV, which the crash capture records), or, once its watcher has
//   seen its trial pass (or the trial's time and 3 s more), "quit-after-trial", "crash-after-trial"
//   or "fail-after-trial" (a command the dispatcher does not know, then a clean quit).
// - Started again in a home folder where it ran before (by a test, or by the watcher when the new
//   build did not prove itself), the previous build: it writes its arguments and the name of the
//   build folder it runs from to $HOME/old-started, what a program it starts inherits of the started
//   channel to $HOME/child-channel, and ends. With KM_PROBE_AGAIN_AS={program}, such a start is
//   {program}, a window build, after the clean-up an installed build's start-up makes.
// - Its first start in a home folder updates. A failed install writes its text to
//   $HOME/install-error and ends with 4. With KM_RELAUNCH_KILL_AT=N the process kills itself with
//   SIGKILL just before the Nth file operation of the install; one more than there are, just before
//   the relaunch (writing $HOME/installed first). With KM_RELAUNCH_TRY_EXCHANGE set, it first writes to
//   $HOME/exchange what an atomic exchange of two paths answers here (0 or errno). With
//   KM_RELAUNCH_HOLD_FD={n} it keeps descriptor n open (closed on exec), as the previous build's
//   connections to its web processes are.
//
// Every part: with KM_RELAUNCH_WATCHER_KILL={step}:{who} the watcher, before its step number {step}
// (WatcherStep), kills itself ({who} "watcher"), the new build ("new") or both ("both") with SIGKILL;
// with KM_TRIAL_START_KILL={step} a start of a build on trial that goes back kills itself before its
// step number {step} (TrialStartStep). Every watcher writes its process id to $HOME/watcher-pid as it
// begins, and the number of each step it reaches, a line each, to $HOME/watcher-steps.
// KM_RELAUNCH_START_LIMIT_MS shortens the time the new build has to say that its page is
// up, KM_RELAUNCH_TRIAL_MS the time it must then run, at the relaunch and at later starts.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_main.h"
#include "core/app_state.h"
#include "core/data_dir.h"
#include "core/files.h"
#include "core/idle_shell.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/shell.h"
#include "updates/app_update.h"
#include "updates/app_update_bundle.h"
#include "updates/app_update_relaunch.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_args;

// The kill points, read before app_main (the watcher may call nothing that allocates).
int g_watcher_kill_step = -1;
bool g_watcher_kill_self = false;
bool g_watcher_kill_new = false;
int g_trial_start_kill_step = -1;
std::string g_watcher_pid_file;
std::string g_watcher_pid_temp;
std::string g_watcher_steps_file;

void write_watcher_pid() {
  char digits[16];
  int n = 0;
  for (unsigned value = static_cast<unsigned>(::getpid()); value != 0 || n == 0; value /= 10)
    digits[n++] = static_cast<char>('0' + value % 10);
  char text[16];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  const int fd = ::open(g_watcher_pid_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text, static_cast<size_t>(n));
  ::close(fd);
  ::rename(g_watcher_pid_temp.c_str(), g_watcher_pid_file.c_str());
}

// Each step a watcher reaches, as its number and a line, in $HOME/watcher-steps.
void note_watcher_step(km::WatcherStep step) {
  const int fd = ::open(g_watcher_steps_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const int number = static_cast<int>(step);
  char text[4] = {static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10), '\n', 0};
  (void)!::write(fd, text, 3);
  ::close(fd);
}

void at_watcher_step(km::WatcherStep step, pid_t new_build) {
  if (step == km::WatcherStep::Waiting) write_watcher_pid();
  note_watcher_step(step);
  if (static_cast<int>(step) != g_watcher_kill_step) return;
  if (g_watcher_kill_new) ::kill(new_build, SIGKILL);
  if (g_watcher_kill_self) ::raise(SIGKILL);
}

void at_trial_start_step(km::TrialStartStep step) {
  if (static_cast<int>(step) == g_trial_start_kill_step) ::raise(SIGKILL);
}

fs::path home_file(const char* name) {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/nonexistent") / name;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// The options of the watchers and of the starts of a build on trial, from the environment.
km::RelaunchOptions relaunch_options() {
  if (const char* point = std::getenv("KM_RELAUNCH_WATCHER_KILL")) {
    const std::string text = point;
    const size_t colon = text.find(':');
    g_watcher_kill_step = std::atoi(text.substr(0, colon).c_str());
    const std::string who = colon == std::string::npos ? "" : text.substr(colon + 1);
    g_watcher_kill_self = who == "watcher" || who == "both";
    g_watcher_kill_new = who == "new" || who == "both";
  }
  if (const char* step = std::getenv("KM_TRIAL_START_KILL")) g_trial_start_kill_step = std::atoi(step);
  g_watcher_pid_file = home_file("watcher-pid").string();
  g_watcher_pid_temp = g_watcher_pid_file + ".tmp";
  g_watcher_steps_file = home_file("watcher-steps").string();
  km::RelaunchOptions options;
  if (const char* limit = std::getenv("KM_RELAUNCH_START_LIMIT_MS"))
    options.start_limit = std::chrono::milliseconds(std::atoi(limit));
  if (const char* trial = std::getenv("KM_RELAUNCH_TRIAL_MS"))
    options.trial = std::chrono::milliseconds(std::atoi(trial));
  options.before_watcher_step = at_watcher_step;
  options.before_trial_start_step = at_trial_start_step;
  return options;
}

// Whole or not at all: a test that waits for one of these files reads it as soon as it is there.
void write_text(const fs::path& path, const std::string& text) { (void)km::write_file_atomically(path, text); }

std::string own_build_folder() {
  std::error_code ec;
  return fs::canonical("/proc/self/exe", ec).parent_path().filename().string();
}

bool plays_the_new_build() {
  return std::getenv("KM_PROBE_FIRST_COMMAND") != nullptr ||
         own_build_folder() == "kelvors-mods-" + env_or("KM_RELAUNCH_VERSION", "0.1.24");
}

class ProbeApp final : public km::WindowApp, public km::IdleShell {
 public:
  int run(const km::WindowHooks& hooks) override {
    hooks.on_loop_started(*this);
    if (plays_the_new_build()) {
      run_as_new_build(hooks);
      return 0;
    }
    if (fs::exists(home_file("probe-ran"))) {
      // What a program this one starts before its page is up sees of the started channel: the
      // variable, and the descriptors it inherits.
      const std::string record =
          "printf '%s\\n' \"${KELVORS_MODS_STARTED_FD-unset}\" > \"$HOME/child-channel.tmp\"; "
          "ls /proc/$$/fd >> \"$HOME/child-channel.tmp\"; "
          "mv \"$HOME/child-channel.tmp\" \"$HOME/child-channel\"";
      (void)std::system(record.c_str());
      answer_command(hooks, "game_info");
      show_window(hooks);
      hooks.on_page_ready();
      std::string lines;
      for (const std::string& arg : g_args) lines += arg + "\n";
      lines += "build " + own_build_folder() + "\n";
      write_text(home_file("old-started"), lines);
      return 0;
    }
    write_text(home_file("probe-ran"), "");
    answer_command(hooks, "game_info");
    show_window(hooks);
    hooks.on_page_ready();
    if (std::getenv("KM_RELAUNCH_TRY_EXCHANGE") != nullptr) try_exchange();
    if (const char* held = std::getenv("KM_RELAUNCH_HOLD_FD")) ::fcntl(std::atoi(held), F_SETFD, FD_CLOEXEC);
    std::thread([this] { update_and_relaunch(); }).detach();
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return restart_; });
    return 0;
  }
  bool restart_requested() const override {
    std::lock_guard lock(mutex_);
    return restart_;
  }

  void request_restart() override {
    {
      std::lock_guard lock(mutex_);
      restart_ = true;
    }
    ended_.notify_all();
  }
  void request_exit() override {
    {
      std::lock_guard lock(mutex_);
      exit_ = true;
    }
    ended_.notify_all();
  }
  // There is no main loop: what is posted to it runs at once (a quit signal's exit request).
  void post_to_main(std::function<void()> work) override { work(); }

 private:
  // The window is on the screen, as a window backend tells it.
  static void show_window(const km::WindowHooks& hooks) {
    if (hooks.on_window_shown) hooks.on_window_shown();
  }
  // A page command, as the window would deliver it (a main-thread command answers at once).
  static void answer_command(const km::WindowHooks& hooks, const std::string& name) {
    (void)hooks.on_command(name, km::json::object(), [](km::Result<km::CommandValue>) {});
  }

  // How many trials a watcher has seen pass in this home so far.
  static int trials_passed() {
    const std::string steps = env_or("HOME", "") + "/watcher-steps";
    auto text = km::read_file_bytes(steps);
    const std::string line = (static_cast<int>(km::WatcherStep::TrialPassed) < 10 ? "0" : "") +
                             std::to_string(static_cast<int>(km::WatcherStep::TrialPassed)) + "\n";
    int count = 0;
    for (size_t at = 0; text.ok() && (at = text->find(line, at)) != std::string::npos; at += line.size()) ++count;
    return count;
  }

  void run_as_new_build(const km::WindowHooks& hooks) {
    const int trials_before = trials_passed();
    answer_command(hooks, env_or("KM_PROBE_FIRST_COMMAND", "game_info"));
    if (env_or("KM_PROBE_WINDOW", "") != "hidden") show_window(hooks);
    hooks.on_page_ready();
    const std::string more = env_or("KM_PROBE_MORE_COMMANDS", "");
    for (size_t from = 0; from < more.size();) {
      const size_t comma = std::min(more.find(',', from), more.size());
      answer_command(hooks, more.substr(from, comma - from));
      from = comma + 1;
    }
    auto ran = km::read_file_bytes(home_file("new-build-ran"));
    write_text(home_file("new-build-ran"), (ran.ok() ? *ran : std::string()) + own_build_folder() + "\n");
    const std::string then = env_or("KM_PROBE_THEN", "wait");
    if (then.ends_with("-after-trial")) {
      // Until its watcher has seen the trial pass (or, should the watcher be gone, a little longer
      // than a trial).
      const auto trial = std::chrono::milliseconds(std::atoi(env_or("KM_RELAUNCH_TRIAL_MS", "20000").c_str()));
      const auto deadline = std::chrono::steady_clock::now() + trial + std::chrono::seconds(3);
      while (trials_passed() == trials_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (then.starts_with("crash")) ::raise(SIGSEGV);
      if (then.starts_with("fail")) answer_command(hooks, "gone-command");
      return;
    }
    const size_t colon = then.find(':');
    const auto after = std::chrono::milliseconds(colon == std::string::npos ? 0 : std::atoi(then.c_str() + colon + 1));
    std::unique_lock lock(mutex_);
    if (then.starts_with("wait")) {
      ended_.wait(lock, [this] { return exit_; });
    } else if (!ended_.wait_for(lock, after, [this] { return exit_; }) && then.starts_with("crash-after")) {
      ::raise(SIGSEGV);
    }
  }

  void update_and_relaunch() {
    const char* archive_path = std::getenv("KM_RELAUNCH_ARCHIVE");
    auto archive = km::read_file_bytes(archive_path != nullptr ? archive_path : "");
    const fs::path executable = km::installed_executable_path();
    if (!archive.ok()) fail("archive: " + archive.error());
    km::BundleInstallOptions options;
    const char* kill_at = std::getenv("KM_RELAUNCH_KILL_AT");
    static int operations = 0;
    static int last_operation = kill_at != nullptr ? std::atoi(kill_at) : 0;
    const auto before_operation = [] {
      if (++operations == last_operation) ::raise(SIGKILL);
    };
    const km::BundleFileOps system = km::system_bundle_file_ops();
    options.file_ops.rename = [system, before_operation](const fs::path& from, const fs::path& to) {
      before_operation();
      return system.rename(from, to);
    };
    options.file_ops.make_link = [system, before_operation](const std::string& target, const fs::path& at) {
      before_operation();
      return system.make_link(target, at);
    };
    km::PendingBuild pending;
    options.keep_pending = &pending;
    const std::string version = env_or("KM_RELAUNCH_VERSION", "0.1.24");
    km::Status installed =
        km::install_update_bundle(executable.parent_path(), *archive, executable.filename().string(), version, options);
    // A full disk made for the install (KM_NO_SPACE_AT, with a preloaded shim) is the install's only,
    // unless the places it is made in are named (KM_NO_SPACE_IN).
    if (std::getenv("KM_NO_SPACE_IN") == nullptr) ::unsetenv("KM_NO_SPACE_AT");
    if (!installed.ok()) {
      write_text(home_file("install-error"), installed.error());
      std::_Exit(4);
    }
    if (const char* program = std::getenv("KM_RELAUNCH_NEW_PROGRAM")) {
      const fs::path target = pending.fresh() / executable.filename();
      std::error_code ec;
      fs::remove(target, ec);
      fs::create_hard_link(program, target, ec);
      if (ec) fs::copy_file(program, target, ec);
      if (ec) fail("the new program: " + ec.message());
    }
    if (last_operation == operations + 1) {
      write_text(home_file("installed"), "");
      ::raise(SIGKILL);
    }
    // Setup wrote the run marker; the exit handling must remove it before the new program starts.
    auto data_dir = km::resolve_data_dir();
    if (!data_dir.ok() || !fs::exists(*data_dir / km::kRunMarkerFile)) fail("no run marker after setup");
    km::keep_pending_build_for_relaunch(std::move(pending), relaunch_options());
    // relaunch_app reaches the shell through the state, like the update command does.
    static km::AppState relaunching;
    relaunching.shell = this;
    km::relaunch_app(relaunching);
  }
  static void try_exchange() {
    const fs::path a = home_file("exchange-a");
    const fs::path b = home_file("exchange-b");
    write_text(a, "a");
    write_text(b, "b");
    const int answer = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    write_text(home_file("exchange"), std::to_string(answer));
  }
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "relaunch probe: %s\n", why.c_str());
    std::_Exit(3);
  }

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool restart_ = false;
  bool exit_ = false;
};

km::Result<std::unique_ptr<km::WindowApp>> make_probe_app(int, char**) {
  return std::unique_ptr<km::WindowApp>(std::make_unique<ProbeApp>());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* window = std::getenv("KM_PROBE_AGAIN_AS");
      window != nullptr && !plays_the_new_build() && fs::exists(home_file("probe-ran"))) {
    // Started again, the previous build is the real window program: what the start-up of an
    // installed build removes first, then the window, with the same arguments and descriptors.
    km::remove_leftover_update_copies(km::installed_executable_path());
    ::execv(window, argv);
    return 127;
  }
  for (int i = 0; i < argc; ++i) g_args.emplace_back(argv[i]);
  km::set_trial_options(relaunch_options());
  return km::app_main(argc, argv, make_probe_app);
}
