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

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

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
  PreviousBuild previous;
  std::chrono::milliseconds start_limit = kNewBuildStartLimit;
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

// Everything the watcher needs, made before it is forked.
struct WatchPlan {
  int word_fd = -1;  // reading end
  int pidfd = -1;
  pid_t pid = 0;
  long long start_limit_ms = 0;
  long long stop_grace_ms = 0;
  std::string kept_name;
  std::string link;
  std::string restore_link;
  std::string executable;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> chmod_args;
  std::vector<char*> chmod_argv;
  std::vector<std::string> remove_args;
  std::vector<char*> remove_argv;
  std::string ended_line;
  std::string silent_line;
};

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

WatchPlan make_watch_plan(const PreviousBuild& previous, std::chrono::milliseconds start_limit,
                          const fs::path& executable, const std::vector<std::string>& args) {
  WatchPlan plan;
  plan.pid = ::getpid();
  plan.start_limit_ms = start_limit.count();
  plan.stop_grace_ms = kNewBuildStopGrace.count();
  plan.kept_name = previous.kept_name();
  plan.link = previous.link().string();
  plan.restore_link = previous.restore_link().string();
  plan.executable = executable.string();
  plan.args = args;
  if (plan.args.empty()) plan.args.push_back(plan.executable);
  plan.argv = pointers_to(plan.args);
  // A build may hold read-only folders: they are made writable before the removal.
  plan.chmod_args = {"chmod", "-R", "u+rwx", "--", previous.kept().string(), previous.temp().string()};
  plan.chmod_argv = pointers_to(plan.chmod_args);
  plan.remove_args = {"rm", "-rf", "--", previous.kept().string(), previous.temp().string()};
  plan.remove_argv = pointers_to(plan.remove_args);
  plan.ended_line = previous_build_restored(kNewBuildEnded) + "\n";
  const long long seconds = (plan.start_limit_ms + 999) / 1000;
  plan.silent_line = previous_build_restored(new_build_silent(seconds)) + "\n";
  return plan;
}

// The new build said the word: the previous build and the temporary folder go.
[[noreturn]] void remove_previous_build(WatchPlan& plan) {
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

// The new build did not say the word: it is stopped, the link leads to the previous build again,
// and that is started in its place. The new build's folder and the temporary folder are left to
// the clean-up of the previous build's start.
[[noreturn]] void put_previous_build_back(WatchPlan& plan, bool silent) {
  if (!wait_for_end(plan.pidfd, plan.pid, 0)) {
    signal_process(plan.pidfd, plan.pid, SIGTERM);
    if (!wait_for_end(plan.pidfd, plan.pid, plan.stop_grace_ms)) {
      signal_process(plan.pidfd, plan.pid, SIGKILL);
      wait_for_end(plan.pidfd, plan.pid, plan.stop_grace_ms);
    }
  }
  ::unlink(plan.restore_link.c_str());
  if (::symlink(plan.kept_name.c_str(), plan.restore_link.c_str()) != 0 ||
      ::rename(plan.restore_link.c_str(), plan.link.c_str()) != 0) {
    write_os_error_line(kPreviousBuildNotRestored, errno);
    ::_exit(1);
  }
  write_line(silent ? plan.silent_line : plan.ended_line);
  ::execve(plan.executable.c_str(), plan.argv.data(), environ);
  write_os_error_line(kPreviousBuildNotStarted, errno);
  ::_exit(1);
}

[[noreturn]] void watch_new_build(WatchPlan& plan) {
  const long long deadline = now_ms() + plan.start_limit_ms;
  size_t matched = 0;
  for (;;) {
    const long long left = deadline - now_ms();
    if (left <= 0) put_previous_build_back(plan, true);
    struct pollfd fds[2] = {{plan.word_fd, POLLIN, 0}, {plan.pidfd, POLLIN, 0}};
    const int n = ::poll(fds, plan.pidfd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) put_previous_build_back(plan, false);
    // What the pipe holds is read before the end of the process counts: a build may say the word
    // and end at once.
    if (fds[0].revents != 0) {
      char bytes[64];
      const ssize_t got = ::read(plan.word_fd, bytes, sizeof bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) put_previous_build_back(plan, false);
      for (ssize_t i = 0; i < got; ++i) {
        if (bytes[i] == kStandDown && matched == 0) ::_exit(0);
        matched = bytes[i] == kStartedWord[matched] ? matched + 1 : 0;
        if (matched == kStartedWord.size()) remove_previous_build(plan);
      }
      continue;
    }
    if (plan.pidfd >= 0 && fds[1].revents != 0) put_previous_build_back(plan, false);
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
  const char* text = ::getenv(std::string(kStartedFdVariable).c_str());
  if (text == nullptr) return;
  int fd = -1;
  const std::string digits = text;
  if (!digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos)
    fd = std::stoi(digits);
  ::unsetenv(std::string(kStartedFdVariable).c_str());
  // Only a pipe can be the relaunch's: anything else the variable names is left alone.
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  g_started_fd = fd;
}

void say_started() {
  if (g_started_fd < 0) return;
  // A watcher that is gone leaves a pipe without a reader: the write fails, and the signal it
  // raises is taken here rather than ending the application.
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  write_all(g_started_fd, kStartedWord.data(), kStartedWord.size());
  if (errno == EPIPE) {
    const struct timespec no_wait = {0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(g_started_fd);
  g_started_fd = -1;
}

void keep_previous_build_for_relaunch(PreviousBuild previous, std::chrono::milliseconds start_limit) {
  std::lock_guard lock(g_kept_mutex);
  kept_slot().previous = std::move(previous);
  kept_slot().start_limit = start_limit;
}

void drop_previous_build() {
  std::lock_guard lock(g_kept_mutex);
  kept_slot().previous = PreviousBuild();
}

std::string exec_updated_build(const fs::path& executable, const std::vector<std::string>& args,
                               const std::function<std::string()>& exec) {
  std::lock_guard lock(g_kept_mutex);
  PreviousBuild& previous = kept_slot().previous;
  if (previous.empty()) return exec();

  WatchPlan plan = make_watch_plan(previous, kept_slot().start_limit, executable, args);
  const int word_fd = start_watcher(plan);
  std::string failure;
  if (word_fd >= 0) {
    // The new build inherits the writing end (and only it: every other descriptor is closed on exec).
    ::fcntl(word_fd, F_SETFD, 0);
    ::setenv(std::string(kStartedFdVariable).c_str(), std::to_string(word_fd).c_str(), 1);
    failure = exec();
    ::unsetenv(std::string(kStartedFdVariable).c_str());
    write_all(word_fd, &kStandDown, 1);
    ::close(word_fd);
  } else {
    // No watcher, no word: the new build would run unguarded and the previous one could never
    // be removed safely, so the previous build is started again as if the exec had failed.
    failure = last_os_error_text();
  }
  if (Status restored = previous.restore(); !restored.ok()) {
    std::fprintf(stderr, "%s\n", previous_build_not_restored(restored.error()).c_str());
    return failure;
  }
  std::fprintf(stderr, "%s\n", previous_build_restored(failure).c_str());
  std::fflush(stderr);
  return exec();
}

}  // namespace km
