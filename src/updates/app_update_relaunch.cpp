#include "updates/app_update_relaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/app_config.h"
#include "core/files.h"
#include "core/instance_lock.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/text.h"
#include "updates/updates_texts.h"

extern char** environ;

namespace km {
namespace {

using namespace updates_texts;
namespace fs = std::filesystem;

// Sent by the relaunching process when its own exec failed: the watcher leaves everything to it.
constexpr char kStandDown = 'x';

struct KeptForRelaunch {
  PendingBuild pending;
  RelaunchOptions options;
};
std::mutex g_kept_mutex;
KeptForRelaunch& kept_slot() {
  static auto* kept = new KeptForRelaunch;  // never destroyed: it may be in use while the process ends
  return *kept;
}

std::mutex g_trial_options_mutex;
RelaunchOptions& trial_options_slot() {
  static auto* options = new RelaunchOptions;
  return *options;
}

int g_started_fd = -1;

// ---- what the watcher may call: it is the child of a process with threads, so only calls that
// are safe after fork, on texts and arguments made before it ----

bool write_all_bytes(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void write_line(std::string_view line) { (void)write_all_bytes(STDERR_FILENO, line.data(), line.size()); }

// A text of bounded size, put together without allocating.
class FixedText {
 public:
  void add(std::string_view text) {
    const size_t n = std::min(text.size(), sizeof data_ - size_);
    ::memcpy(data_ + size_, text.data(), n);
    size_ += n;
  }
  void add_number(long long value) {
    char digits[24];
    size_t at = sizeof digits;
    unsigned long long rest = value < 0 ? 0 : static_cast<unsigned long long>(value);
    do {
      digits[--at] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0 && at > 0);
    add(std::string_view(digits + at, sizeof digits - at));
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char data_[4096];
  size_t size_ = 0;
};

// "{prefix}{description} (os error {n})" and a newline, as os_error_text words it, without
// allocating.
void write_os_error_line(std::string_view prefix, int error) {
  FixedText line;
  line.add(prefix);
  const char* description = ::strerrordesc_np(error);
  line.add(description != nullptr ? description : "Unknown error");
  line.add(" (os error ");
  line.add_number(error);
  line.add(")\n");
  write_line(line.view());
}

long long now_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void signal_process(int pidfd, pid_t pid, int sig) {
  if (pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  } else {
    ::kill(pid, sig);
  }
}

// Waits until the process has ended, at most `limit_ms`; true when it has.
bool wait_for_end(int pidfd, pid_t pid, long long limit_ms) {
  const long long deadline = now_ms() + limit_ms;
  for (;;) {
    if (pidfd >= 0) {
      struct pollfd ended = {pidfd, POLLIN, 0};
      const long long left = deadline - now_ms();
      const int n = ::poll(&ended, 1, static_cast<int>(left > 0 ? left : 0));
      if (n > 0) return true;
      if ((n < 0 && errno != EINTR) || left <= 0) return false;
    } else {
      // Without a process descriptor (kernels before 5.3) the process is asked after it.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      if (now_ms() >= deadline) return false;
      struct timespec pause = {0, 50'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

// The record's text: the kind, the tried version, the previous version and the reason, a line each.
std::string update_try_text(const UpdateTry& tried) {
  return std::string(tried.closed ? "closed" : "failed") + "\n" + tried.version + "\n" + tried.previous + "\n" +
         tried.reason + "\n";
}

// Whole or not at all: written beside the record, flushed and renamed over it. A write error leaves
// no record (the previous one, if any, stays) and is said on standard error.
bool write_record_file(const char* path, const char* temp, std::string_view text) {
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    write_os_error_line(kTryRecordNotWritten, errno);
    return false;
  }
  bool written = write_all_bytes(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temp, path) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(temp);
    write_os_error_line(kTryRecordNotWritten, error);
  }
  return written;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

long long whole_seconds(long long ms) { return (ms + 999) / 1000; }

// Everything the watcher needs, made before it is forked.
struct WatchPlan {
  int word_fd = -1;  // reading end
  int pidfd = -1;
  pid_t pid = 0;
  int lock_fd = -1;           // the data folder's lock, handed to the previous build's exec
  std::vector<int> kept_fds;  // the update's folder locks
  long long start_limit_ms = 0;
  long long trial_ms = 0;
  long long stop_grace_ms = 0;
  void (*before_step)(WatcherStep, pid_t) = nullptr;
  // At the relaunch the install path still leads to the previous build and is switched once the
  // new build has started; at a later start of a build on trial it leads to the new build already.
  bool relaunch = false;
  std::string link;
  std::string prepared_link;  // at the relaunch: the link to the new build, renamed over the install path
  std::string previous_link;
  std::string previous_link_temp;  // where the previous build's link is made before it is renamed into place
  std::string previous_name;
  std::string previous;  // the previous build's folder
  std::string fresh;     // the new build's folder
  std::string temp;
  std::string set_aside;
  std::string executable;           // through the install path
  std::string previous_executable;  // in the previous build's own folder
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> env;  // the previous build's environment: it names the data folder's lock
  std::vector<char*> envp;
  std::vector<std::string> chmod_args;
  std::vector<char*> chmod_argv;
  std::vector<std::string> remove_args;
  std::vector<char*> remove_argv;
  // The line for standard error and the record for the page, for each way a try can end.
  struct Outcome {
    std::string line;
    std::string record;
  };
  Outcome ended;                   // it ended before its page was up
  Outcome silent;                  // its page was not up within the start limit
  Outcome hidden;                  // its page was up but its window not shown within the start limit
  Outcome failed;                  // the dispatcher failed one of its page's commands, before or during the trial
  Outcome trial_ended;             // it ended during the trial without a clean quit
  Outcome closed;                  // the player closed it before its page was up at the relaunch
  Outcome failed_later;            // the dispatcher failed a command after the trial: gone back once the window is gone
  std::string record_head;         // "failed\n{version}\n{previous}\n", for a reason made when it happens
  std::string rolled_back_before;  // the roll-back's line around a reason made when it happens
  std::string rolled_back_after;
  std::string record;  // the record's path; empty: no data folder
  std::string record_temp;
};

// Fills what the plans of the relaunch and of a later start share: the outcomes, the record, the
// removal and the previous build's start.
void complete_plan(WatchPlan& plan, const RelaunchOptions& options, const fs::path& data_dir,
                   const std::string& version, const std::string& previous, const std::vector<std::string>& args) {
  plan.start_limit_ms = options.start_limit.count();
  plan.trial_ms = options.trial.count();
  plan.stop_grace_ms = kNewBuildStopGrace.count();
  plan.before_step = options.before_watcher_step;
  plan.args = args;
  if (plan.args.empty()) plan.args.push_back(plan.executable);
  plan.argv = pointers_to(plan.args);
  // The previous build takes over the data folder's lock without a moment in which another copy
  // could take it: the descriptor stays open across the exec, and the environment names it.
  const std::string lock_variable = std::string(kInstanceLockFdVariable) + "=";
  const std::string channel_variable = std::string(kStartedFdVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with(lock_variable) || text.starts_with(channel_variable)) continue;
    plan.env.emplace_back(text);
  }
  plan.lock_fd = held_instance_lock_descriptor();
  if (plan.lock_fd >= 0) plan.env.push_back(lock_variable + std::to_string(plan.lock_fd));
  plan.envp = pointers_to(plan.env);
  // A build may hold read-only folders: they are made writable before the removal.
  plan.chmod_args = {"chmod", "-R", "u+rwx", "--", plan.temp};
  plan.chmod_argv = pointers_to(plan.chmod_args);
  plan.remove_args = {"rm", "-rf", "--", plan.temp};
  plan.remove_argv = pointers_to(plan.remove_args);
  plan.set_aside = (fs::path(plan.temp) / "old").string();
  plan.previous_link_temp = (fs::path(plan.temp) / "previous").string();

  UpdateTry tried;
  tried.version = version;
  tried.previous = previous;
  const auto outcome = [&tried](std::string reason, bool closed = false) {
    tried.closed = closed;
    tried.reason = reason;
    return WatchPlan::Outcome{new_build_not_started(reason) + "\n", update_try_text(tried)};
  };
  plan.ended = outcome(std::string(kNewBuildEnded));
  plan.silent = outcome(new_build_silent(whole_seconds(plan.start_limit_ms)));
  plan.hidden = outcome(new_build_window_not_shown(whole_seconds(plan.start_limit_ms)));
  plan.failed = outcome(std::string(kPageCommandFailed));
  plan.trial_ended = outcome(new_build_ended_on_trial(whole_seconds(plan.trial_ms)));
  plan.closed = outcome(std::string(kClosedBeforeUp), true);
  plan.closed.line.clear();
  plan.failed_later = outcome(std::string(kPageCommandFailed));
  plan.failed_later.line = new_build_rolled_back(kPageCommandFailed) + "\n";
  plan.record_head = "failed\n" + version + "\n" + previous + "\n";
  const std::string around = new_build_rolled_back("\x01");
  plan.rolled_back_before = around.substr(0, around.find('\x01'));
  plan.rolled_back_after = around.substr(around.find('\x01') + 1) + "\n";
  if (!data_dir.empty()) {
    plan.record = (data_dir / std::string(kUpdateTryRecord)).string();
    plan.record_temp = plan.record + ".new";
  }
}

// The plan of the relaunch's watcher: the install path still leads to the previous build.
WatchPlan make_relaunch_plan(const PendingBuild& pending, const RelaunchOptions& options, const fs::path& executable,
                             const fs::path& data_dir, const std::vector<std::string>& args) {
  WatchPlan plan;
  plan.pid = ::getpid();
  plan.relaunch = true;
  plan.kept_fds = pending.folder_locks();
  plan.link = pending.link().string();
  plan.prepared_link = pending.prepared_link().string();
  plan.previous_link = previous_build_link(pending.link()).string();
  plan.previous_name = pending.current().filename().string();
  plan.previous = pending.current().string();
  plan.fresh = pending.fresh().string();
  plan.temp = pending.temp().string();
  plan.executable = executable.string();
  plan.previous_executable = (pending.current() / executable.filename()).string();
  complete_plan(plan, options, data_dir, build_folder_version(pending.link(), pending.fresh().filename().string()),
                build_folder_version(pending.link(), plan.previous_name), args);
  return plan;
}

void before_step(const WatchPlan& plan, WatcherStep step) {
  if (plan.before_step != nullptr) plan.before_step(step, plan.pid);
}

void write_record(const WatchPlan& plan, std::string_view text) {
  if (plan.record.empty()) return;
  (void)write_record_file(plan.record.c_str(), plan.record_temp.c_str(), text);
}

// Ends the signals' hold over the watcher (it was forked from a process that answers them on a
// thread of its own) and closes every descriptor it inherited but its own.
void prepare_watcher_process(const WatchPlan& plan) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(sig, &action, nullptr);
    sigaddset(&quit_signals, sig);
  }
  // Standard error may be a pipe whose reader has gone: a line said into it is lost, not fatal.
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);

  int kept[16];
  size_t count = 0;
  for (const int fd : {plan.word_fd, plan.pidfd, plan.lock_fd}) {
    if (fd > STDERR_FILENO && count < 16) kept[count++] = fd;
  }
  for (const int fd : plan.kept_fds) {
    if (fd > STDERR_FILENO && count < 16) kept[count++] = fd;
  }
  std::sort(kept, kept + count);
  unsigned first = STDERR_FILENO + 1;
  for (size_t i = 0; i <= count; ++i) {
    const unsigned last = i < count ? static_cast<unsigned>(kept[i]) - 1 : ~0U;
    if (first <= last && ::close_range(first, last, 0) != 0) {
      // Kernels before 5.9: one descriptor at a time, up to the process's limit.
      const long open_max = ::sysconf(_SC_OPEN_MAX);
      const unsigned bound = std::min<unsigned>(last, open_max > 0 ? static_cast<unsigned>(open_max) : 65536);
      for (unsigned fd = first; fd <= bound; ++fd) ::close(static_cast<int>(fd));
    }
    if (i < count) first = static_cast<unsigned>(kept[i]) + 1;
  }
}

// Removes the temporary folder, with whatever lies in it, and ends the watcher.
[[noreturn]] void remove_temporary_folder(const WatchPlan& plan) {
  // The data folder's lock is not the removal's to hold.
  if (plan.lock_fd >= 0) ::close(plan.lock_fd);
  const pid_t chmod = ::fork();
  if (chmod == 0) {
    ::execv("/bin/chmod", plan.chmod_argv.data());
    ::_exit(127);
  }
  if (chmod > 0) {
    while (::waitpid(chmod, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::execv("/bin/rm", plan.remove_argv.data());
  ::_exit(127);
}

// Sets `build` aside into the temporary folder and removes it with the folder. A build that
// cannot be set aside stays beside the install path for the next start's clean-up.
[[noreturn]] void remove_build(const WatchPlan& plan, const std::string& build, WatcherStep after) {
  (void)::rename(build.c_str(), plan.set_aside.c_str());
  before_step(plan, after);
  remove_temporary_folder(plan);
}

// At the relaunch, once the new build has started: the previous build's link is made, then the
// install path is switched to the new build by one rename. A kill before the rename leaves the
// path on the previous build, one after it on the new one, on trial. False when either failed: the
// install path then stays on the previous build until the new one has proven itself.
bool keep_previous_and_switch(const WatchPlan& plan) {
  (void)::unlink(plan.previous_link_temp.c_str());
  if (::symlink(plan.previous_name.c_str(), plan.previous_link_temp.c_str()) != 0 ||
      ::rename(plan.previous_link_temp.c_str(), plan.previous_link.c_str()) != 0) {
    write_os_error_line(kPreviousNotKept, errno);
    (void)::unlink(plan.previous_link_temp.c_str());
    return false;
  }
  before_step(plan, WatcherStep::PreviousKept);
  if (::rename(plan.prepared_link.c_str(), plan.link.c_str()) != 0) {
    write_os_error_line(kLinkNotSwitched, errno);
    return false;
  }
  before_step(plan, WatcherStep::LinkSwitched);
  return true;
}

// It ended a session cleanly after its trial: it has proven itself. The previous build's link goes
// (or, when it could not be kept, the install path is switched now), then the previous build. A kill
// half-way leaves the previous build as a leftover that the next start removes.
[[noreturn]] void prove_new_build(const WatchPlan& plan, bool switched) {
  before_step(plan, WatcherStep::Proven);
  if (switched) {
    (void)::unlink(plan.previous_link.c_str());
  } else if (::rename(plan.prepared_link.c_str(), plan.link.c_str()) != 0) {
    write_os_error_line(kLinkNotSwitched, errno);
    ::_exit(1);
  }
  before_step(plan, WatcherStep::PreviousLetGo);
  if (!plan.record.empty()) ::unlink(plan.record.c_str());
  remove_build(plan, plan.previous, WatcherStep::PreviousSetAside);
}

// Leads the install path back to the previous build (one rename of its link); false when that
// failed (said on standard error with `failed`).
bool lead_back(const WatchPlan& plan, bool switched, std::string_view failed) {
  if (!switched) return true;
  if (::rename(plan.previous_link.c_str(), plan.link.c_str()) != 0) {
    write_os_error_line(failed, errno);
    return false;
  }
  return true;
}

// The new build did not show that it works within its trial: it is stopped, what became of the try
// is recorded, the install path goes back to the previous build, which is started in its place.
// The new build's folder and the temporary folder are left to the clean-up of the previous build's
// start (the locks on them go with this exec).
[[noreturn]] void start_previous_build(const WatchPlan& plan, bool switched, const WatchPlan::Outcome& outcome) {
  before_step(plan, WatcherStep::NewBuildFailed);
  if (!wait_for_end(plan.pidfd, plan.pid, 0)) {
    signal_process(plan.pidfd, plan.pid, SIGTERM);
    if (!wait_for_end(plan.pidfd, plan.pid, plan.stop_grace_ms)) {
      signal_process(plan.pidfd, plan.pid, SIGKILL);
      wait_for_end(plan.pidfd, plan.pid, plan.stop_grace_ms);
    }
  }
  before_step(plan, WatcherStep::NewBuildStopped);
  write_record(plan, outcome.record);
  before_step(plan, WatcherStep::TryRecorded);
  const bool back = lead_back(plan, switched, kLinkNotLedBack);
  before_step(plan, WatcherStep::LinkBack);
  write_line(outcome.line);
  if (plan.lock_fd >= 0) ::fcntl(plan.lock_fd, F_SETFD, 0);
  const std::string& program = back ? plan.executable : plan.previous_executable;
  ::execve(program.c_str(), plan.argv.data(), plan.envp.data());
  write_os_error_line(kPreviousBuildNotStarted, errno);
  ::_exit(1);
}

// The new build's window has gone after its trial without proving it (an end without a clean quit,
// or a dispatcher failure during the session): what became of the try is recorded, the install path
// goes back to the previous build and the new build is removed. Nothing is started in its place.
[[noreturn]] void roll_back_after_trial(const WatchPlan& plan, bool switched, std::string_view record,
                                        std::string_view line) {
  before_step(plan, WatcherStep::NewBuildStopped);
  write_record(plan, record);
  before_step(plan, WatcherStep::TryRecorded);
  if (!lead_back(plan, switched, kLinkNotLedBackYet)) ::_exit(1);
  before_step(plan, WatcherStep::LinkBack);
  write_line(line);
  remove_build(plan, plan.fresh, WatcherStep::NewBuildSetAside);
}

// After its trial the new build ended without a clean quit, `ms` after it said that it had started.
[[noreturn]] void roll_back_after_end(const WatchPlan& plan, bool switched, long long ms) {
  FixedText reason;
  reason.add(kEndedLaterBefore);
  reason.add_number((ms + 500) / 1000);
  reason.add(kEndedLaterAfter);
  FixedText record;
  record.add(plan.record_head);
  record.add(reason.view());
  record.add("\n");
  FixedText line;
  line.add(plan.rolled_back_before);
  line.add(reason.view());
  line.add(plan.rolled_back_after);
  roll_back_after_trial(plan, switched, record.view(), line.view());
}

// The player closed the new build before its page was up: no window comes back. The install path
// stays on the previous build, which the next start runs; it removes the new build and offers the
// update again.
[[noreturn]] void honour_the_close(const WatchPlan& plan) {
  before_step(plan, WatcherStep::ClosedBeforeUp);
  write_record(plan, plan.closed.record);
  ::_exit(0);
}

bool is_word(const char* line, size_t size, std::string_view word) {
  // `word` ends with the newline that ended `line`.
  return size + 1 == word.size() && ::memcmp(line, word.data(), size) == 0;
}

enum class Phase { Waiting, OnTrial, Proving };

[[noreturn]] void watch_new_build(WatchPlan& plan) {
  prepare_watcher_process(plan);
  before_step(plan, WatcherStep::Waiting);
  Phase phase = Phase::Waiting;
  bool loaded = false;
  bool switched = !plan.relaunch;
  bool failed_later = false;
  long long started_at = 0;
  long long deadline = now_ms() + plan.start_limit_ms;
  char line[16];
  size_t size = 0;
  // What the end of the new build (its process, or its channel) means now.
  const auto on_end = [&]() {
    if (phase == Phase::Waiting) start_previous_build(plan, switched, plan.ended);
    if (phase == Phase::OnTrial) start_previous_build(plan, switched, plan.trial_ended);
    if (failed_later) roll_back_after_trial(plan, switched, plan.failed_later.record, plan.failed_later.line);
    roll_back_after_end(plan, switched, now_ms() - started_at);
  };
  for (;;) {
    const long long left = deadline - now_ms();
    if (phase != Phase::Proving && left <= 0) {
      if (phase == Phase::Waiting) start_previous_build(plan, switched, loaded ? plan.hidden : plan.silent);
      before_step(plan, WatcherStep::TrialPassed);
      phase = Phase::Proving;
      continue;
    }
    struct pollfd fds[2] = {{plan.word_fd, POLLIN, 0}, {plan.pidfd, POLLIN, 0}};
    const int n = ::poll(fds, plan.pidfd >= 0 ? 2 : 1, phase == Phase::Proving ? -1 : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) on_end();
    // What the pipe holds is read before the end of the process counts: a build may say a word and
    // end at once.
    if (fds[0].revents != 0) {
      char bytes[64];
      const ssize_t got = ::read(plan.word_fd, bytes, sizeof bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) on_end();
      for (ssize_t i = 0; i < got; ++i) {
        if (plan.relaunch && phase == Phase::Waiting && !loaded && size == 0 && bytes[i] == kStandDown) ::_exit(0);
        if (bytes[i] != '\n') {
          if (size < sizeof line) line[size++] = bytes[i];
          continue;
        }
        const bool quit = is_word(line, size, kQuitWord);
        if (is_word(line, size, kFailedWord)) {
          if (phase != Phase::Proving) start_previous_build(plan, switched, plan.failed);
          failed_later = true;
        } else if (phase == Phase::Waiting && is_word(line, size, kLoadedWord)) {
          loaded = true;
        } else if (phase == Phase::Waiting && is_word(line, size, kStartedWord)) {
          before_step(plan, WatcherStep::OnTrial);
          phase = Phase::OnTrial;
          started_at = now_ms();
          deadline = started_at + plan.trial_ms;
          if (!switched) switched = keep_previous_and_switch(plan);
        } else if (quit && phase == Phase::Waiting) {
          // At the relaunch, a window closed before its page was up; later, a start ended before
          // it was judged: the build stays on trial.
          if (plan.relaunch) honour_the_close(plan);
          remove_temporary_folder(plan);
        } else if (quit && phase == Phase::OnTrial) {
          // A quit during the trial proves nothing: the build stays on trial, and its next start
          // goes on judging it.
          if (!switched) ::_exit(0);
          remove_temporary_folder(plan);
        } else if (quit) {
          if (failed_later) roll_back_after_trial(plan, switched, plan.failed_later.record, plan.failed_later.line);
          prove_new_build(plan, switched);
        }
        size = 0;
      }
      continue;
    }
    if (plan.pidfd >= 0 && fds[1].revents != 0) on_end();
  }
}

// Starts the watcher as a process of its own (its parent ends at once, so no one must reap it).
// Answers the writing end of the word's pipe, or -1 when no watcher could be started.
int start_watcher(WatchPlan& plan) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  plan.word_fd = pipe_fds[0];
  plan.pidfd = open_pidfd(plan.pid);
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() != 0) ::_exit(0);
    ::close(pipe_fds[1]);
    watch_new_build(plan);
  }
  const int error = errno;
  ::close(pipe_fds[0]);
  if (plan.pidfd >= 0) ::close(plan.pidfd);
  if (middle < 0) {
    ::close(pipe_fds[1]);
    errno = error;
    return -1;
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pipe_fds[1];
}

}  // namespace

void take_started_channel() {
  const std::string variable(kStartedFdVariable);
  const char* text = ::getenv(variable.c_str());
  if (text == nullptr) return;
  int fd = -1;
  const std::string digits = text;
  if (!digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos)
    fd = std::stoi(digits);
  ::unsetenv(variable.c_str());
  // Only the writing end of a pipe above standard error can be the relaunch's: standard input,
  // output and error belong to whoever started the program, and anything else the variable names
  // is left alone.
  if (fd <= STDERR_FILENO) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  g_started_fd = fd;
}

namespace {

// What the window application has told so far, and which words are said.
std::mutex g_words_mutex;
bool g_window_shown = false;
bool g_page_ready = false;
bool g_said_loaded = false;
bool g_said_started = false;
bool g_said_failed = false;

// Writes `word` to the started channel; a watcher that is gone leaves a pipe without a reader: the
// write fails, and the signal it raises is taken here rather than ending the application.
void say(std::string_view word) {
  if (g_started_fd < 0) return;
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  errno = 0;
  (void)write_all_bytes(g_started_fd, word.data(), word.size());
  if (errno == EPIPE) {
    const struct timespec no_wait = {0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Under g_words_mutex. The channel stays open for the end of the run: the watcher waits for a clean
// quit after the trial.
void say_what_is_known() {
  if (g_said_started || g_said_failed || !g_page_ready) return;
  if (g_window_shown) {
    g_said_started = true;
    say(kStartedWord);
  } else if (!g_said_loaded) {
    g_said_loaded = true;
    say(kLoadedWord);
  }
}

}  // namespace

void note_window_shown() {
  std::lock_guard lock(g_words_mutex);
  g_window_shown = true;
  say_what_is_known();
}

void note_page_ready() {
  std::lock_guard lock(g_words_mutex);
  g_page_ready = true;
  say_what_is_known();
}

void note_dispatcher_failure() {
  std::lock_guard lock(g_words_mutex);
  if (g_said_failed) return;
  g_said_failed = true;
  say(kFailedWord);
}

void say_quit() {
  std::lock_guard lock(g_words_mutex);
  if (g_started_fd < 0) return;
  say(kQuitWord);
  ::close(g_started_fd);
  g_started_fd = -1;
}

bool running_on_trial() {
  std::lock_guard lock(g_words_mutex);
  return g_started_fd >= 0;
}

void set_trial_options(RelaunchOptions options) {
  std::lock_guard lock(g_trial_options_mutex);
  trial_options_slot() = options;
}

std::optional<UpdateTry> read_update_try(const fs::path& data_dir) {
  auto text = read_file_bytes(data_dir / std::string(kUpdateTryRecord));
  if (!text.ok()) return std::nullopt;
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end; (end = text->find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(text->substr(from, end - from));
  if (lines.size() != 4 || (lines[0] != "closed" && lines[0] != "failed") || lines[1].empty() || lines[2].empty())
    return std::nullopt;
  return UpdateTry{lines[0] == "closed", lines[1], lines[2], lines[3]};
}

void forget_update_try(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / std::string(kUpdateTryRecord), ec);
}

namespace {

// Writes the record whole or not at all; a failure is said on standard error.
void record_update_try(const fs::path& data_dir, const UpdateTry& tried) {
  if (Status written = write_file_atomically(data_dir / std::string(kUpdateTryRecord), update_try_text(tried));
      !written.ok()) {
    std::fprintf(stderr, "%s%s\n", std::string(kTryRecordNotWritten).c_str(), written.error().c_str());
    std::fflush(stderr);
  }
}

// The reason the last start of the build on trial did not end well, if it did not: a failure the
// watcher recorded and could not finish, or a run marker left behind (no clean quit removed it).
std::optional<std::string> how_last_start_failed(const fs::path& data_dir, const UpdateTry& this_try, bool* recorded) {
  *recorded = false;
  if (const std::optional<UpdateTry> tried = read_update_try(data_dir);
      tried && !tried->closed && tried->version == this_try.version && tried->previous == this_try.previous) {
    *recorded = true;
    return tried->reason;
  }
  auto marker = read_file_bytes(data_dir / std::string(kRunMarkerFile));
  if (marker.ok() && !marker_names_running_copy(*marker)) return std::string(kLastRunEndedUnexpectedly);
  return std::nullopt;
}

// A watcher for this start of a build on trial (`this_try` names its version and the previous
// build's): the install path leads to it already.
void watch_this_start(const BuildOnTrial& trial, const UpdateTry& this_try, const fs::path& executable,
                      const fs::path& data_dir, const std::vector<std::string>& args, const RelaunchOptions& options) {
  const fs::path parent = trial.link.parent_path();
  std::string pattern = (parent / (update_folder_prefix(trial.link) + "XXXXXX")).string();
  const auto unwatched = [](int error) {
    std::fprintf(stderr, "%s%s\n", std::string(kTrialNotWatched).c_str(), os_error_text(error).c_str());
    std::fflush(stderr);
  };
  if (::mkdtemp(pattern.data()) == nullptr) return unwatched(errno);
  // The temporary folder is the watcher's: its lock keeps other clean-ups away from it.
  const int temp_lock = lock_folder(pattern);
  if (temp_lock < 0) {
    const int error = errno;
    ::rmdir(pattern.c_str());
    return unwatched(error);
  }
  WatchPlan plan;
  plan.pid = ::getpid();
  plan.kept_fds = {temp_lock};
  plan.link = trial.link.string();
  plan.previous_link = previous_build_link(trial.link).string();
  plan.previous_name = trial.previous;
  plan.previous = (parent / trial.previous).string();
  plan.fresh = (parent / trial.build).string();
  plan.temp = pattern;
  plan.executable = executable.string();
  plan.previous_executable = (parent / trial.previous / executable.filename()).string();
  complete_plan(plan, options, data_dir, this_try.version, this_try.previous, args);
  const int word_fd = start_watcher(plan);
  const int error = errno;
  ::close(temp_lock);
  if (word_fd < 0) {
    ::rmdir(pattern.c_str());
    return unwatched(error);
  }
  std::lock_guard lock(g_words_mutex);
  g_started_fd = word_fd;
}

}  // namespace

void judge_start_on_trial(const fs::path& executable, const fs::path& data_dir, const std::vector<std::string>& args,
                          const std::function<std::string(const fs::path& program)>& exec) {
  if (running_on_trial() || executable.empty()) return;
  const std::optional<BuildOnTrial> trial = build_on_trial(executable.parent_path());
  if (!trial) return;
  RelaunchOptions options;
  {
    std::lock_guard lock(g_trial_options_mutex);
    options = trial_options_slot();
  }
  const auto step = [&options](TrialStartStep reached) {
    if (options.before_trial_start_step != nullptr) options.before_trial_start_step(reached);
  };
  UpdateTry this_try{
      false, build_folder_version(trial->link, trial->build), build_folder_version(trial->link, trial->previous), {}};
  bool recorded = false;
  const std::optional<std::string> failure =
      data_dir.empty() ? std::nullopt : how_last_start_failed(data_dir, this_try, &recorded);
  if (!failure) return watch_this_start(*trial, this_try, executable, data_dir, args, options);

  // Its last start did not end well: this start runs the previous build instead. The record comes
  // first, so that a kill before the install path is back leads the next start here again.
  step(TrialStartStep::Judged);
  this_try.reason = *failure;
  if (!recorded) record_update_try(data_dir, this_try);
  step(TrialStartStep::TryRecorded);
  fs::path program = executable;
  if (::rename(previous_build_link(trial->link).c_str(), trial->link.c_str()) != 0) {
    std::fprintf(stderr, "%s%s\n", std::string(kLinkNotLedBack).c_str(), last_os_error_text().c_str());
    program = trial->link.parent_path() / trial->previous / executable.filename();
  }
  step(TrialStartStep::LinkBack);
  std::fprintf(stderr, "%s\n", new_build_rolled_back(*failure).c_str());
  std::fflush(stderr);
  const std::string exec_failure = exec(program);
  std::fprintf(stderr, "%s%s\n", std::string(kPreviousBuildNotStarted).c_str(), exec_failure.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void keep_pending_build_for_relaunch(PendingBuild pending, RelaunchOptions options) {
  std::lock_guard lock(g_kept_mutex);
  kept_slot().pending = std::move(pending);
  kept_slot().options = options;
}

void drop_pending_build() {
  std::lock_guard lock(g_kept_mutex);
  kept_slot().pending = PendingBuild();
}

std::string exec_updated_build(const fs::path& executable, const fs::path& data_dir,
                               const std::vector<std::string>& args,
                               const std::function<std::string(const fs::path& program)>& exec) {
  std::lock_guard lock(g_kept_mutex);
  PendingBuild& pending = kept_slot().pending;
  if (pending.empty()) return exec(executable);

  // The previous build is started through the install path, which leads to it until the new one
  // has shown its page.
  const fs::path through_link = pending.link() / executable.filename();
  const fs::path new_program = pending.fresh() / executable.filename();
  WatchPlan plan = make_relaunch_plan(pending, kept_slot().options, through_link, data_dir, args);
  const int word_fd = start_watcher(plan);
  std::string failure;
  if (word_fd >= 0) {
    // The new build inherits the writing end (and only it: every other descriptor is closed on exec).
    ::fcntl(word_fd, F_SETFD, 0);
    ::setenv(std::string(kStartedFdVariable).c_str(), std::to_string(word_fd).c_str(), 1);
    failure = exec(new_program);
    ::unsetenv(std::string(kStartedFdVariable).c_str());
    (void)write_all_bytes(word_fd, &kStandDown, 1);
    ::close(word_fd);
  } else {
    // No watcher, no word: the new build would run without ever being linked, so the previous
    // build is started again as if the exec had failed.
    failure = last_os_error_text();
  }
  if (!data_dir.empty()) {
    UpdateTry tried{false, build_folder_version(pending.link(), pending.fresh().filename().string()),
                    build_folder_version(pending.link(), pending.current().filename().string()), failure};
    record_update_try(data_dir, tried);
  }
  pending = PendingBuild();
  std::fprintf(stderr, "%s\n", new_build_not_started(failure).c_str());
  std::fflush(stderr);
  return exec(through_link);
}

}  // namespace km
