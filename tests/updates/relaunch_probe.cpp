// kelvors-mods as a test sees it: the real start-up, setup, exit handling and relaunch of app_main
// with a window backend that has no window (its "page" is up as soon as the loop has started).
// Started by the relaunch tests as the installed executable of an install path in a temporary
// folder, it puts the build in the archive named by KM_RELAUNCH_ARCHIVE beside it (the install
// step of an update, as version KM_RELAUNCH_VERSION, keeping the new build pending for the relaunch
// as the update command does), then calls the real relaunch from a worker thread. The new
// executable proves that it ran, with which arguments, and that the exit handling had run before.
//
// Only its first start in a home folder updates. Started again (by a test, or by the watcher when
// the new build did not say that it started), it writes its arguments and the name of the build
// folder it runs from to $HOME/old-started, what a program it starts inherits of the started
// channel to $HOME/child-channel, and ends. A failed install writes its text to
// $HOME/install-error and ends with 4. With KM_RELAUNCH_KILL_AT=N the process kills itself with
// SIGKILL just before the Nth file operation of the install; one more than there are, just before
// the relaunch (writing $HOME/installed first). With KM_RELAUNCH_WATCHER_KILL={step}:{who} the
// watcher, before its step number {step} (WatcherStep), kills itself ({who} "watcher"), the new
// build ("new") or both ("both") with SIGKILL. KM_RELAUNCH_START_LIMIT_MS shortens the time the
// new build has to say that its page is up, KM_RELAUNCH_TRIAL_MS the time it must then run. With
// KM_PROBE_FIRST_COMMAND={name} it is a new build whose page's first command is {name} (an
// unknown name fails): it writes $HOME/new-build-ran and runs until it is asked to quit. With
// KM_PROBE_AGAIN_AS={program}, a start after the first one is {program}, a window build. With
// KM_RELAUNCH_TRY_EXCHANGE set, it first writes to
// $HOME/exchange what an atomic exchange of two paths answers here (0 or errno).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

std::vector<std::string> g_args;

// The watcher's kill point, read before the relaunch (the watcher may call nothing that allocates).
int g_watcher_kill_step = -1;
bool g_watcher_kill_self = false;
bool g_watcher_kill_new = false;

void kill_at_watcher_step(km::WatcherStep step, pid_t new_build) {
  if (static_cast<int>(step) != g_watcher_kill_step) return;
  if (g_watcher_kill_new) ::kill(new_build, SIGKILL);
  if (g_watcher_kill_self) ::raise(SIGKILL);
}

void read_watcher_kill_point() {
  const char* point = std::getenv("KM_RELAUNCH_WATCHER_KILL");
  if (point == nullptr) return;
  const std::string text = point;
  const size_t colon = text.find(':');
  g_watcher_kill_step = std::atoi(text.substr(0, colon).c_str());
  const std::string who = colon == std::string::npos ? "" : text.substr(colon + 1);
  g_watcher_kill_self = who == "watcher" || who == "both";
  g_watcher_kill_new = who == "new" || who == "both";
}

std::filesystem::path home_file(const char* name) {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/nonexistent") / name;
}

// Whole or not at all: a test that waits for one of these files reads it as soon as it is there.
void write_text(const std::filesystem::path& path, const std::string& text) {
  (void)km::write_file_atomically(path, text);
}

class ProbeApp final : public km::WindowApp, public km::IdleShell {
 public:
  int run(const km::WindowHooks& hooks) override {
    hooks.on_loop_started(*this);
    if (const char* first = std::getenv("KM_PROBE_FIRST_COMMAND")) {
      // A new build whose page's first command is `first`: it says how that went, writes
      // $HOME/new-build-ran and runs until it is asked to quit.
      answer_first_command(hooks, first);
      hooks.on_page_ready();
      write_text(home_file("new-build-ran"), "");
      std::unique_lock lock(mutex_);
      ended_.wait(lock, [this] { return exit_; });
      return 0;
    }
    if (std::filesystem::exists(home_file("probe-ran"))) {
      // What a program this one starts before its page is up sees of the started channel: the
      // variable, and the descriptors it inherits.
      const std::string record =
          "printf '%s\\n' \"${KELVORS_MODS_STARTED_FD-unset}\" > \"$HOME/child-channel.tmp\"; "
          "ls /proc/$$/fd >> \"$HOME/child-channel.tmp\"; "
          "mv \"$HOME/child-channel.tmp\" \"$HOME/child-channel\"";
      (void)std::system(record.c_str());
      answer_first_command(hooks, "game_info");
      hooks.on_page_ready();
      std::string lines;
      for (const std::string& arg : g_args) lines += arg + "\n";
      std::error_code ec;
      lines += "build " + std::filesystem::canonical("/proc/self/exe", ec).parent_path().filename().string() + "\n";
      write_text(home_file("old-started"), lines);
      return 0;
    }
    write_text(home_file("probe-ran"), "");
    answer_first_command(hooks, "game_info");
    hooks.on_page_ready();
    if (std::getenv("KM_RELAUNCH_TRY_EXCHANGE") != nullptr) try_exchange();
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
  // The page's first command, as the window would deliver it (a main-thread command answers at once).
  static void answer_first_command(const km::WindowHooks& hooks, const char* name) {
    (void)hooks.on_command(name, km::json::object(), [](km::Result<km::CommandValue>) {});
  }
  void update_and_relaunch() {
    const char* archive_path = std::getenv("KM_RELAUNCH_ARCHIVE");
    auto archive = km::read_file_bytes(archive_path != nullptr ? archive_path : "");
    const std::filesystem::path executable = km::installed_executable_path();
    if (!archive.ok()) fail("archive: " + archive.error());
    km::BundleInstallOptions options;
    const char* kill_at = std::getenv("KM_RELAUNCH_KILL_AT");
    static int operations = 0;
    static int last_operation = kill_at != nullptr ? std::atoi(kill_at) : 0;
    const auto before_operation = [] {
      if (++operations == last_operation) ::raise(SIGKILL);
    };
    const km::BundleFileOps system = km::system_bundle_file_ops();
    options.file_ops.rename = [system, before_operation](const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
      before_operation();
      return system.rename(from, to);
    };
    options.file_ops.make_link = [system, before_operation](const std::string& target,
                                                            const std::filesystem::path& at) {
      before_operation();
      return system.make_link(target, at);
    };
    km::PendingBuild pending;
    options.keep_pending = &pending;
    const char* version = std::getenv("KM_RELAUNCH_VERSION");
    km::Status installed = km::install_update_bundle(executable.parent_path(), *archive, executable.filename().string(),
                                                     version != nullptr ? version : "0.1.24", options);
    // A full disk made for the install (KM_NO_SPACE_AT, with a preloaded shim) is the install's only.
    ::unsetenv("KM_NO_SPACE_AT");
    if (!installed.ok()) {
      write_text(home_file("install-error"), installed.error());
      std::_Exit(4);
    }
    if (last_operation == operations + 1) {
      write_text(home_file("installed"), "");
      ::raise(SIGKILL);
    }
    // Setup wrote the run marker; the exit handling must remove it before the new program starts.
    auto data_dir = km::resolve_data_dir();
    if (!data_dir.ok() || !std::filesystem::exists(*data_dir / km::kRunMarkerFile)) fail("no run marker after setup");
    const char* start_limit = std::getenv("KM_RELAUNCH_START_LIMIT_MS");
    km::RelaunchOptions relaunch;
    if (start_limit != nullptr) relaunch.start_limit = std::chrono::milliseconds(std::atoi(start_limit));
    if (const char* trial = std::getenv("KM_RELAUNCH_TRIAL_MS"))
      relaunch.trial = std::chrono::milliseconds(std::atoi(trial));
    read_watcher_kill_point();
    relaunch.before_watcher_step = kill_at_watcher_step;
    km::keep_pending_build_for_relaunch(std::move(pending), relaunch);
    // relaunch_app reaches the shell through the state, like the update command does.
    static km::AppState relaunching;
    relaunching.shell = this;
    km::relaunch_app(relaunching);
  }
  static void try_exchange() {
    const std::filesystem::path a = home_file("exchange-a");
    const std::filesystem::path b = home_file("exchange-b");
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
      window != nullptr && std::filesystem::exists(home_file("probe-ran"))) {
    // Started again, the previous build is the real window program: what the start-up of an
    // installed build removes first, then the window, with the same arguments and descriptors.
    km::remove_leftover_update_copies(km::installed_executable_path());
    ::execv(window, argv);
    return 127;
  }
  for (int i = 0; i < argc; ++i) g_args.emplace_back(argv[i]);
  return km::app_main(argc, argv, make_probe_app);
}
