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

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/app_config.h"
#include "core/data_dir.h"
#include "core/files.h"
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

int g_started_fd = -1;

// ---- what the watcher may call: it is the child of a process with threads, so only calls that
// are safe after fork, on texts and arguments made before it ----

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void write_line(const std::string& line) { write_all(STDERR_FILENO, line.data(), line.size()); }

// "{prefix}{description} (os error {n})" and a newline, as os_error_text words it, without
// allocating.
void write_os_error_line(std::string_view prefix, int error) {
  write_all(STDERR_FILENO, prefix.data(), prefix.size());
  const char* description = ::strerrordesc_np(error);
  if (description == nullptr) description = "Unknown error";
  write_all(STDERR_FILENO, description, ::strlen(description));
  char number[32];
  size_t at = sizeof number;
  number[--at] = '\n';
  number[--at] = ')';
  unsigned value = static_cast<unsigned>(error);
  do {
    number[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  constexpr std::string_view kOsError = " (os error ";
  write_all(STDERR_FILENO, kOsError.data(), kOsError.size());
  write_all(STDERR_FILENO, number + at, sizeof number - at);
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

// The version a pending build carries: its folder's name after "{link name}-".
std::string pending_version(const PendingBuild& pending) {
  const std::string name = pending.fresh().filename().string();
  const std::string prefix = pending.link().filename().string() + "-";
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// The record's text: the kind, the tried version, the previous version and the reason, a line each.
std::string update_try_text(const UpdateTry& tried) {
  return std::string(tried.closed ? "closed" : "failed") + "\n" + tried.version + "\n" + tried.previous + "\n" +
         tried.reason + "\n";
}

// Everything the watcher needs, made before it is forked.
struct WatchPlan {
  int word_fd = -1;  // reading end
  int pidfd = -1;
  pid_t pid = 0;
  long long start_limit_ms = 0;
  long long trial_ms = 0;
  long long stop_grace_ms = 0;
  void (*before_step)(WatcherStep, pid_t) = nullptr;
  std::string link;
  std::string prepared_link;
  std::string previous;
  std::string set_aside;
  std::string executable;  // through the install path
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> chmod_args;
  std::vector<char*> chmod_argv;
  std::vector<std::string> remove_args;
  std::vector<char*> remove_argv;
  // The line for standard error and the record for the page, for each way a try can end.
  struct Outcome {
    std::string line;
    std::string record;
  };
  Outcome ended;         // it ended before its page was up
  Outcome silent;        // its page was not up within the start limit
  Outcome first_failed;  // its first page command was answered with an error
  Outcome trial_ended;   // it ended during the trial without a clean quit
  Outcome closed;        // the player closed it before its page was up
  std::string record;    // the record's path; empty: no data folder
  std::string record_temp;
};

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

long long whole_seconds(long long ms) { return (ms + 999) / 1000; }

WatchPlan make_watch_plan(const PendingBuild& pending, const RelaunchOptions& options, const fs::path& executable,
                          const std::vector<std::string>& args) {
  WatchPlan plan;
  plan.pid = ::getpid();
  plan.start_limit_ms = options.start_limit.count();
  plan.trial_ms = options.trial.count();
  plan.stop_grace_ms = kNewBuildStopGrace.count();
  plan.before_step = options.before_watcher_step;
  plan.link = pending.link().string();
  plan.prepared_link = pending.prepared_link().string();
  plan.previous = pending.current().string();
  plan.set_aside = pending.set_aside().string();
  plan.executable = executable.string();
  plan.args = args;
  if (plan.args.empty()) plan.args.push_back(plan.executable);
  plan.argv = pointers_to(plan.args);
  // A build may hold read-only folders: they are made writable before the removal.
  plan.chmod_args = {"chmod", "-R", "u+rwx", "--", pending.temp().string()};
  plan.chmod_argv = pointers_to(plan.chmod_args);
  plan.remove_args = {"rm", "-rf", "--", pending.temp().string()};
  plan.remove_argv = pointers_to(plan.remove_args);

  UpdateTry tried;
  tried.version = pending_version(pending);
  tried.previous = std::string(config::kVersion);
  const auto outcome = [&tried](std::string reason, bool closed = false) {
    tried.closed = closed;
    tried.reason = reason;
    return WatchPlan::Outcome{new_build_not_started(reason) + "\n", update_try_text(tried)};
  };
  plan.ended = outcome(std::string(kNewBuildEnded));
  plan.silent = outcome(new_build_silent(whole_seconds(plan.start_limit_ms)));
  plan.first_failed = outcome(std::string(kFirstAnswerFailed));
  plan.trial_ended = outcome(new_build_ended_on_trial(whole_seconds(plan.trial_ms)));
  plan.closed = outcome(std::string(kClosedBeforeUp), true);
  plan.closed.line.clear();
  if (auto data_dir = resolve_data_dir(); data_dir.ok()) {
    plan.record = (*data_dir / std::string(kUpdateTryRecord)).string();
    plan.record_temp = plan.record + ".new";
  }
  return plan;
}

void before_step(const WatchPlan& plan, WatcherStep step) {
  if (plan.before_step != nullptr) plan.before_step(step, plan.pid);
}

// Whole or not at all: written beside the record, then renamed over it.
void write_record(const WatchPlan& plan, const std::string& text) {
  if (plan.record.empty()) return;
  const int fd = ::open(plan.record_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  const bool written = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(plan.record_temp.c_str(), plan.record.c_str()) != 0) ::unlink(plan.record_temp.c_str());
}

// The new build has shown that it works: the install path is switched to it by one rename, then
// the previous build is set aside into the temporary folder, which goes with everything in it. A
// kill before the rename leaves the path on the previous build, one after it on the new one; what
// is left beside it is the next start's clean-up.
[[noreturn]] void switch_to_new_build(WatchPlan& plan) {
  before_step(plan, WatcherStep::Confirmed);
  if (::rename(plan.prepared_link.c_str(), plan.link.c_str()) != 0) {
    write_os_error_line(kLinkNotSwitched, errno);
    ::_exit(1);
  }
  before_step(plan, WatcherStep::LinkSwitched);
  if (!plan.record.empty()) ::unlink(plan.record.c_str());
  // A build that cannot be set aside stays beside the link for the next start's clean-up.
  (void)::rename(plan.previous.c_str(), plan.set_aside.c_str());
  before_step(plan, WatcherStep::PreviousSetAside);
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

// The new build did not show that it works: it is stopped, and the previous build, to which the
// install path has led all along, is started in its place. The new build's folder and the
// temporary folder are left to the clean-up of the previous build's start (the locks on them go
// with this exec).
[[noreturn]] void start_previous_build(WatchPlan& plan, const WatchPlan::Outcome& outcome) {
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
  write_line(outcome.line);
  ::execve(plan.executable.c_str(), plan.argv.data(), environ);
  write_os_error_line(kPreviousBuildNotStarted, errno);
  ::_exit(1);
}

// The player closed the new build before its page was up: no window comes back. The install path
// stays on the previous build, which the next start runs; it removes the new build and offers the
// update again.
[[noreturn]] void honour_the_close(WatchPlan& plan) {
  before_step(plan, WatcherStep::ClosedBeforeUp);
  write_record(plan, plan.closed.record);
  ::_exit(0);
}

bool is_word(const char* line, size_t size, std::string_view word) {
  // `word` ends with the newline that ended `line`.
  return size + 1 == word.size() && ::memcmp(line, word.data(), size) == 0;
}

[[noreturn]] void watch_new_build(WatchPlan& plan) {
  before_step(plan, WatcherStep::Waiting);
  bool on_trial = false;
  long long deadline = now_ms() + plan.start_limit_ms;
  char line[16];
  size_t size = 0;
  for (;;) {
    const long long left = deadline - now_ms();
    if (left <= 0) {
      if (on_trial) switch_to_new_build(plan);
      start_previous_build(plan, plan.silent);
    }
    struct pollfd fds[2] = {{plan.word_fd, POLLIN, 0}, {plan.pidfd, POLLIN, 0}};
    const int n = ::poll(fds, plan.pidfd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    const WatchPlan::Outcome& ended = on_trial ? plan.trial_ended : plan.ended;
    if (n < 0) start_previous_build(plan, ended);
    // What the pipe holds is read before the end of the process counts: a build may say a word and
    // end at once.
    if (fds[0].revents != 0) {
      char bytes[64];
      const ssize_t got = ::read(plan.word_fd, bytes, sizeof bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) start_previous_build(plan, ended);
      for (ssize_t i = 0; i < got; ++i) {
        if (!on_trial && size == 0 && bytes[i] == kStandDown) ::_exit(0);
        if (bytes[i] != '\n') {
          if (size < sizeof line) line[size++] = bytes[i];
          continue;
        }
        if (!on_trial && is_word(line, size, kStartedWord)) {
          before_step(plan, WatcherStep::OnTrial);
          on_trial = true;
          deadline = now_ms() + plan.trial_ms;
        } else if (!on_trial && is_word(line, size, kFirstAnswerFailedWord)) {
          start_previous_build(plan, plan.first_failed);
        } else if (is_word(line, size, kQuitWord)) {
          if (on_trial) switch_to_new_build(plan);
          honour_the_close(plan);
        }
        size = 0;
      }
      continue;
    }
    if (plan.pidfd >= 0 && fds[1].revents != 0) start_previous_build(plan, ended);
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
  ::close(pipe_fds[0]);
  if (plan.pidfd >= 0) ::close(plan.pidfd);
  if (middle < 0) {
    ::close(pipe_fds[1]);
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

// 0: no page command answered yet; 1: the first was answered without an error; 2: with one.
std::atomic<int> g_first_answer{0};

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
  write_all(g_started_fd, word.data(), word.size());
  if (errno == EPIPE) {
    const struct timespec no_wait = {0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void note_first_command_answer(bool ok) {
  int none = 0;
  g_first_answer.compare_exchange_strong(none, ok ? 1 : 2);
}

void say_page_up() {
  // The channel stays open for the end of the run: the watcher waits for a clean quit or the trial.
  say(g_first_answer.load() == 2 ? kFirstAnswerFailedWord : kStartedWord);
}

void say_quit() {
  if (g_started_fd < 0) return;
  say(kQuitWord);
  ::close(g_started_fd);
  g_started_fd = -1;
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

void keep_pending_build_for_relaunch(PendingBuild pending, RelaunchOptions options) {
  std::lock_guard lock(g_kept_mutex);
  kept_slot().pending = std::move(pending);
  kept_slot().options = options;
}

void drop_pending_build() {
  std::lock_guard lock(g_kept_mutex);
  kept_slot().pending = PendingBuild();
}

std::string exec_updated_build(const fs::path& executable, const std::vector<std::string>& args,
                               const std::function<std::string(const fs::path& program)>& exec) {
  std::lock_guard lock(g_kept_mutex);
  PendingBuild& pending = kept_slot().pending;
  if (pending.empty()) return exec(executable);

  // The previous build is started through the install path, which leads to it until the new one
  // has shown that it works.
  const fs::path through_link = pending.link() / executable.filename();
  const fs::path new_program = pending.fresh() / executable.filename();
  WatchPlan plan = make_watch_plan(pending, kept_slot().options, through_link, args);
  const int word_fd = start_watcher(plan);
  std::string failure;
  if (word_fd >= 0) {
    // The new build inherits the writing end (and only it: every other descriptor is closed on exec).
    ::fcntl(word_fd, F_SETFD, 0);
    ::setenv(std::string(kStartedFdVariable).c_str(), std::to_string(word_fd).c_str(), 1);
    failure = exec(new_program);
    ::unsetenv(std::string(kStartedFdVariable).c_str());
    write_all(word_fd, &kStandDown, 1);
    ::close(word_fd);
  } else {
    // No watcher, no word: the new build would run without ever being linked, so the previous
    // build is started again as if the exec had failed.
    failure = last_os_error_text();
  }
  if (!plan.record.empty()) {
    UpdateTry tried{false, pending_version(pending), std::string(config::kVersion), failure};
    (void)write_file_atomically(plan.record, update_try_text(tried));
  }
  pending = PendingBuild();
  std::fprintf(stderr, "%s\n", new_build_not_started(failure).c_str());
  std::fflush(stderr);
  return exec(through_link);
}

void note_window_shown() {}

void note_page_ready() { say_page_up(); }

void note_dispatcher_failure() { note_first_command_answer(false); }

void judge_start_on_trial(const fs::path&, const std::vector<std::string>&,
                          const std::function<std::string(const fs::path&)>&) {}

}  // namespace km
