#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/core_texts.h"

extern char** environ;

namespace km {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) { return ::strerror(error); }

// The application's environment with every overridden name given once, by its new value.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::set<std::string> replaced;
  for (const auto& [name, value] : overrides) replaced.insert(name);
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    const std::string name(text.substr(0, equals));
    if (replaced.count(name) == 0) entries.emplace_back(text);
  }
  std::set<std::string> written;
  // The last override of a name wins; each name is written once.
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (written.insert(it->first).second) entries.push_back(it->first + "=" + it->second);
  }
  return entries;
}

// Every child started and not yet reaped. A process id leaves the table under its lock in the same
// step that reaps it, so an id in the table is still that child's (and so is its group id): the
// end of every child never signals a later process that reuses the number.
struct ChildTable {
  std::mutex mutex;
  std::condition_variable starts_ended;
  std::set<pid_t> pids;
  int starts_under_way = 0;
  bool closed = false;
};

// Never destroyed: detached threads may still start or reap children while the process ends.
ChildTable& child_table() {
  static ChildTable* const table = new ChildTable;
  return *table;
}

void kill_child_and_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// One reap without blocking: the child's answer of waitpid, its id out of the table when it was
// reaped. The errno of a failed waitpid is kept for the caller.
pid_t reap_if_ended(pid_t pid, int* status) {
  ChildTable& table = child_table();
  std::lock_guard lock(table.mutex);
  pid_t done;
  do {
    done = ::waitpid(pid, status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  const int saved_errno = errno;
  // ECHILD: nothing of ours is left under that id, so it cannot be signalled as ours either.
  if (done == pid || (done < 0 && errno == ECHILD)) table.pids.erase(pid);
  errno = saved_errno;
  return done;
}

}  // namespace

int ProcessSignals::to_process(pid_t pid, int signal) { return ::kill(pid, signal) == 0 ? 0 : errno; }
int ProcessSignals::to_group(pid_t group, int signal) { return ::kill(-group, signal) == 0 ? 0 : errno; }
int ProcessSignals::to_pidfd(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
}

int open_process_descriptor(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

bool process_descriptor_alive(int pidfd) {
  pollfd wait{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&wait, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFEXITED(status)) return {Kind::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {Kind::Signaled, WTERMSIG(status)};
  return {Kind::Other, 0};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_pipe_(std::exchange(other.output_pipe_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_pipe();
    pid_ = std::exchange(other.pid_, -1);
    output_pipe_ = std::exchange(other.output_pipe_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_pipe(); }

void ChildProcess::close_pipe() {
  if (output_pipe_ >= 0) ::close(output_pipe_);
  output_pipe_ = -1;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return err(system_text(ECHILD));
  int status = 0;
  const pid_t done = reap_if_ended(pid_, &status);
  if (done < 0) return err(system_text(errno));
  if (done == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  return std::optional<ExitStatus>(ExitStatus::from_wait_status(status));
}

Result<bool> ChildProcess::has_ended() {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return err(system_text(errno));
  return info.si_pid == pid_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return err(system_text(ECHILD));
  // The end is awaited without reaping, so the reap itself can take the id out of the table in one
  // step under its lock.
  for (;;) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno != ECHILD) return err(system_text(errno));
    int status = 0;
    const pid_t done = reap_if_ended(pid_, &status);
    if (done < 0) return err(system_text(errno));
    if (done == pid_) {
      reaped_ = true;
      return ExitStatus::from_wait_status(status);
    }
  }
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto ended = try_wait();
    if (!ended.ok()) return std::nullopt;
    if (const std::optional<ExitStatus>& exited = *ended) return *exited;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill_group_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  (void)wait();
}

namespace {

std::atomic<bool> g_children_end_with_parent{false};

// The places `program` is tried, in order, as posix_spawnp tries them: the program itself when it
// names a path (or when no lookup is asked for), else each folder of PATH.
std::vector<std::string> program_candidates(const std::string& program, bool search_path) {
  if (!search_path || program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (size_t from = 0;;) {
    const size_t colon = folders.find(':', from);
    const std::string folder = folders.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    candidates.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return candidates;
}

// The start of spawn_process by fork and exec, for a child that is to end with its parent. The
// child, a copy of a process with threads, makes only async-signal-safe calls; an exec that fails
// sends its errno back through a pipe closed on exec. Answers 0 with the child's id, or the errno.
int fork_and_exec(const SpawnSpec& spec, int pipe_write, char* const* argv, char* const* envp, pid_t* child) {
  const std::vector<std::string> candidates = program_candidates(spec.program, spec.search_path);
  const std::string folder = spec.working_folder ? spec.working_folder->string() : std::string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  // No handler of this process may run in the child before its dispositions are the defaults.
  sigset_t every_signal, before;
  sigfillset(&every_signal);
  ::pthread_sigmask(SIG_SETMASK, &every_signal, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto fail = [&](int error) {
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0) fail(errno);
    const auto route = [&](ChildOutput target, int fd) {
      int from = -1;
      switch (target) {
        case ChildOutput::Null: from = ::open("/dev/null", O_WRONLY); break;
        case ChildOutput::File: from = spec.output_file; break;
        case ChildOutput::Pipe: from = pipe_write; break;
      }
      if (from < 0 || ::dup2(from, fd) < 0) fail(errno);
    };
    route(spec.output, STDOUT_FILENO);
    route(spec.errors, STDERR_FILENO);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) fail(errno);
    // Every descriptor from 3 up goes with the exec (the report pipe too).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      const long open_max = ::sysconf(_SC_OPEN_MAX);
      for (int fd = 3; fd < (open_max > 0 ? open_max : 65536); ++fd)
        if (fd != report[1]) ::close(fd);
    }
    int error = ENOENT;
    for (const std::string& candidate : candidates) {
      ::execve(candidate.c_str(), argv, envp);
      // As execvp: a program found but not allowed is what is said, else the last failure.
      if (error != EACCES) error = errno;
    }
    fail(error);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fork_error;
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  *child = pid;
  return 0;
}

}  // namespace

void set_children_end_with_parent(bool on) { g_children_end_with_parent = on; }

Result<ChildProcess> spawn_process(const SpawnSpec& spec) {
  ChildTable& table = child_table();
  {
    std::lock_guard lock(table.mutex);
    if (table.closed) return err(std::string(texts::kNoChildWhileQuitting));
    ++table.starts_under_way;
  }
  // The start is counted until its child is in the table: the end of every child waits for it.
  struct StartCounted {
    ChildTable& table;
    pid_t pid = -1;
    ~StartCounted() {
      {
        std::lock_guard lock(table.mutex);
        --table.starts_under_way;
        if (pid > 0) {
          table.pids.insert(pid);
          // Started while every child was being ended: it ends at once too.
          if (table.closed) kill_child_and_group(pid);
        }
      }
      table.starts_ended.notify_all();
    }
  } counted{table};

  int pipe_fds[2] = {-1, -1};
  const bool wants_pipe = spec.output == ChildOutput::Pipe || spec.errors == ChildOutput::Pipe;
  if (wants_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(system_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const auto route = [&](ChildOutput target, int fd) {
    switch (target) {
      case ChildOutput::Null: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0); break;
      case ChildOutput::File: posix_spawn_file_actions_adddup2(&actions, spec.output_file, fd); break;
      case ChildOutput::Pipe: posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd); break;
    }
  };
  route(spec.output, STDOUT_FILENO);
  route(spec.errors, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spec.working_folder) posix_spawn_file_actions_addchdir_np(&actions, spec.working_folder->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, every_signal;
  sigemptyset(&no_signals);
  sigfillset(&every_signal);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &every_signal);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> words;
  words.push_back(spec.program);
  for (const std::string& argument : spec.arguments) words.push_back(argument);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(spec.environment);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // An empty program is no program: posix_spawnp would otherwise try the names on PATH.
  const auto spawn = spec.search_path ? ::posix_spawnp : ::posix_spawn;
  int rc = ENOENT;
  if (spec.program.empty()) {
  } else if (g_children_end_with_parent) {
    rc = fork_and_exec(spec, pipe_fds[1], argv.data(), envp.data(), &pid);
  } else {
    rc = spawn(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (wants_pipe) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (wants_pipe) ::close(pipe_fds[0]);
    return err(system_text(rc));
  }
  counted.pid = pid;
  return ChildProcess(pid, wants_pipe ? pipe_fds[0] : -1);
}

void end_every_child(std::chrono::milliseconds start_limit) {
  ChildTable& table = child_table();
  std::unique_lock lock(table.mutex);
  table.closed = true;
  for (const pid_t pid : table.pids) kill_child_and_group(pid);
  table.starts_ended.wait_for(lock, start_limit, [&table] { return table.starts_under_way == 0; });
}

std::vector<pid_t> children_in_table() {
  ChildTable& table = child_table();
  std::lock_guard lock(table.mutex);
  return {table.pids.begin(), table.pids.end()};
}

namespace {

// Where a captured run stands after a look at the child.
enum class CapturedEnd { Running, Ended, WaitFailed };

// Looks (without blocking) whether the child has ended; once it has, its status and what is left in
// the pipe (while `pipe_open`) go into `run`. Out of run_captured's loop, where clang-tidy's check
// of optional accesses would not finish (see .clang-tidy).
CapturedEnd look_for_end(ChildProcess& child, bool pipe_open, CapturedRun& run) {
  auto ended = child.try_wait();
  if (!ended.ok()) return CapturedEnd::WaitFailed;
  const std::optional<ExitStatus>& exited = *ended;
  if (!exited) return CapturedEnd::Running;
  run.status = *exited;
  if (pipe_open) {
    char buffer[8192];
    ::fcntl(child.output_pipe(), F_SETFL, ::fcntl(child.output_pipe(), F_GETFL) | O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(child.output_pipe(), buffer, sizeof buffer)) > 0)
      run.output.append(buffer, static_cast<size_t>(n));
  }
  return CapturedEnd::Ended;
}

}  // namespace

std::optional<CapturedRun> run_captured(SpawnSpec spec, std::chrono::milliseconds limit, bool* timed_out) {
  if (timed_out) *timed_out = false;
  spec.output = ChildOutput::Pipe;
  auto started = spawn_process(spec);
  if (!started.ok()) return std::nullopt;
  ChildProcess child = std::move(started).value();
  const auto deadline = Clock::now() + limit;
  CapturedRun run;
  char buffer[8192];
  bool pipe_open = true;
  // The child's own end counts, not the end of its output: a process it left behind holding the
  // pipe open cannot hold up the answer.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      child.kill_group_and_reap();
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
    if (pipe_open) {
      pollfd fd{child.output_pipe(), POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 10)));
      if (ready > 0) {
        const ssize_t n = ::read(child.output_pipe(), buffer, sizeof buffer);
        if (n > 0) {
          run.output.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || errno != EINTR) pipe_open = false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    switch (look_for_end(child, pipe_open, run)) {
      case CapturedEnd::Running: break;
      case CapturedEnd::Ended: return run;
      case CapturedEnd::WaitFailed: return std::nullopt;
    }
  }
}

}  // namespace km
