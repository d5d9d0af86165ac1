#include "selftest/selftest_interrupt.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "companion/companion_manager.h"
#include "core/files.h"
#include "core/process.h"
#include "core/quit_signals.h"
#include "selftest/selftest_texts.h"

namespace km {
namespace {

namespace fs = std::filesystem;

// What an interruption ends, behind one lock. The interruption holds the lock until the process
// ends, so nothing it uses is released under it.
struct InterruptTargets {
  std::mutex mutex;
  std::optional<fs::path> run_dir;
  CompanionManager* manager = nullptr;
  fs::path companions_dir;
  std::string* report = nullptr;
  std::string report_path;
  bool ending = false;  // the run's own end has begun
};

InterruptTargets& targets() {
  static InterruptTargets* const value = new InterruptTargets;  // used until the process ends
  return *value;
}

// The main thread may still be writing in the run folder (an install, a companion unpack) while
// it is removed, so a removal that leaves something behind is tried again.
void remove_run_folder(const fs::path& run_dir) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    fs::remove_all(run_dir, ec);
    if (!fs::exists(run_dir, ec)) return;
  }
}

void end_interrupted_run(int sig) {
  InterruptTargets& what = targets();
  what.mutex.lock();  // never let go (unless the run is ending by itself): the process ends under it
  if (what.ending) {
    what.mutex.unlock();
    return;
  }
  if (what.manager != nullptr) stop_companions_for_exit(*what.manager, what.companions_dir);
  end_every_child();
  if (what.run_dir) remove_run_folder(*what.run_dir);
  const std::string name = sigabbrev_np(sig) != nullptr ? sigabbrev_np(sig) : "?";
  std::string not_written;
  if (what.report != nullptr) {
    std::string report = *what.report;
    report += selftest_texts::interrupted_verdict(name);
    report += '\n';
    std::fwrite(report.data(), 1, report.size(), stdout);
    if (const Status written = write_file(what.report_path, report); !written.ok())
      not_written = selftest_texts::report_not_written(what.report_path, written.error());
  }
  const std::string line = not_written + selftest_texts::interrupted(name);
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(interrupted_selftest_status(sig));
}

void install_signal_handling_once() {
  static std::once_flag installed;
  // A signal ignored by whoever started the run (nohup, a job started in the background) stays
  // ignored: the run must not end on it. Without a watcher the signals end the run the default way.
  std::call_once(installed, [] { (void)watch_quit_signals(end_interrupted_run, IgnoredQuitSignals::stay_ignored); });
}

}  // namespace

int interrupted_selftest_status(int signal) { return 128 + signal; }

SelftestRunFolderWatch::SelftestRunFolderWatch(const fs::path& run_dir) {
  install_signal_handling_once();
  std::lock_guard lock(targets().mutex);
  targets().run_dir = run_dir;
}

SelftestRunFolderWatch::~SelftestRunFolderWatch() {
  std::lock_guard lock(targets().mutex);
  targets().run_dir.reset();
}

SelftestReportWatch::SelftestReportWatch(std::string& report, std::string report_path) {
  std::lock_guard lock(targets().mutex);
  targets().report = &report;
  targets().report_path = std::move(report_path);
  targets().ending = false;
}

SelftestReportWatch::~SelftestReportWatch() {
  std::lock_guard lock(targets().mutex);
  targets().report = nullptr;
  targets().report_path.clear();
}

void SelftestReportWatch::append(std::string_view text) {
  std::lock_guard lock(targets().mutex);
  if (targets().report != nullptr) *targets().report += text;
}

void SelftestReportWatch::claim_end() {
  std::lock_guard lock(targets().mutex);
  targets().ending = true;
}

SelftestCompanionsWatch::SelftestCompanionsWatch(CompanionManager& manager, const fs::path& data_dir) {
  std::lock_guard lock(targets().mutex);
  targets().manager = &manager;
  targets().companions_dir = data_dir;
}

SelftestCompanionsWatch::~SelftestCompanionsWatch() {
  std::lock_guard lock(targets().mutex);
  targets().manager = nullptr;
  targets().companions_dir.clear();
}

}  // namespace km
