#include "game/game_running.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/executor.h"
#include "core/text.h"

extern char** environ;

namespace km {
namespace {

using Clock = std::chrono::steady_clock;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Kills the lister's whole process group (it was started as its leader) and reaps it.
void kill_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct SpawnedLister {
  pid_t pid = -1;
  int stdout_fd = -1;
};

std::optional<SpawnedLister> spawn_lister(const ProcessLister& lister) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigfillset(&default_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string program = lister.program.native();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> arguments = lister.arguments;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  return SpawnedLister{pid, pipe_fds[0]};
}

struct ListerResult {
  int status = 0;
  std::string output;
};

// Reads everything the lister writes until it ends, then what is left in the pipe. None when it is
// still running at the deadline. The lister's own end counts, not the end of its output, so a
// process it left behind holding the pipe open cannot hold up the answer.
std::optional<ListerResult> collect_until_deadline(const SpawnedLister& child, Clock::time_point deadline) {
  ListerResult result;
  char buffer[8192];
  bool output_open = true;
  while (true) {
    if (output_open) {
      pollfd fd{child.stdout_fd, POLLIN, 0};
      const int ready = poll(&fd, 1, std::min(milliseconds_left(deadline), 20));
      if (ready > 0) {
        const ssize_t n = read(child.stdout_fd, buffer, sizeof buffer);
        if (n > 0) {
          result.output.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) output_open = false;
      } else if (ready < 0 && errno != EINTR) {
        output_open = false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds_left(deadline), 5)));
    }

    int status = 0;
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      result.status = status;
      if (output_open) {
        fcntl(child.stdout_fd, F_SETFL, fcntl(child.stdout_fd, F_GETFL) | O_NONBLOCK);
        ssize_t n;
        while ((n = read(child.stdout_fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
          if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
        }
      }
      return result;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace

bool is_game_process_name(std::string_view line) {
  std::string_view name = trim_unicode(line);
  if (const size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string lower = ascii_lower(name);
  while (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) lower.resize(lower.size() - 4);
  return starts_with(lower, "world of warcraft") || starts_with(lower, "wowclassic") || starts_with(lower, "wow-") ||
         lower == "wow" || lower == "wowb" || lower == "wowt";
}

GameRunState game_state_from_listing(std::string_view listing) {
  const std::string text = utf8_lossy(listing);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_game_process_name(line)) return GameRunState::Running;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return GameRunState::NotRunning;
}

GameRunState check_game_running(const ProcessLister& lister) {
  const Clock::time_point deadline = Clock::now() + lister.time_limit;
  auto child = spawn_lister(lister);
  if (!child) return GameRunState::CannotTell;

  std::optional<ListerResult> result = collect_until_deadline(*child, deadline);
  close(child->stdout_fd);
  if (!result) {
    kill_and_reap(child->pid);
    return GameRunState::CannotTell;
  }
  if (!WIFEXITED(result->status) || WEXITSTATUS(result->status) != 0) return GameRunState::CannotTell;
  return game_state_from_listing(result->output);
}

GameRunState check_game_running() { return check_game_running(ProcessLister{}); }

bool game_running_task(Executor& executor, const ProcessLister& lister) {
  return run_blocking(executor, [lister] { return check_game_running(lister) != GameRunState::NotRunning; });
}
bool game_running_task(Executor& executor) { return game_running_task(executor, ProcessLister{}); }

bool install_game_running_task(Executor& executor, const ProcessLister& lister) {
  return run_blocking(executor, [lister] { return check_game_running(lister) == GameRunState::Running; });
}
bool install_game_running_task(Executor& executor) { return install_game_running_task(executor, ProcessLister{}); }

}  // namespace km
