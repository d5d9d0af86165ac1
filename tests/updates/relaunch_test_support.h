// What the relaunch tests share: starting a program with a home folder of its own, waiting for the
// processes a case started (its children, and the orphans that come to the test as their
// subreaper) to end, by process id, while several cases run at once, and a virtual display.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "updates/app_update_test_support.h"

namespace km::testing {

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// While one lives, the test's process is the subreaper of what it starts, and a thread of its own
// reaps every child and orphan at once, keeping each one's wait status: cases that run side by side
// wait for their own processes by id.
class ProcessReaper {
 public:
  ProcessReaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    thread_ = std::thread([this] { reap(); });
  }
  ~ProcessReaper() {
    stop_ = true;
    thread_.join();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  ProcessReaper(const ProcessReaper&) = delete;
  ProcessReaper& operator=(const ProcessReaper&) = delete;

  // The wait status of `pid` once it has ended; none while it runs.
  std::optional<int> ended(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto found = statuses_.find(pid);
    if (found == statuses_.end()) return std::nullopt;
    return found->second;
  }
  // Its wait status, waiting at most `limit`; none when it still runs then.
  std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<int> status;
    wait_until([&] { return (status = ended(pid)).has_value(); }, limit);
    return status;
  }

 private:
  void reap() {
    while (!stop_) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        std::lock_guard lock(mutex_);
        statuses_[pid] = status;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::mutex mutex_;
  std::map<pid_t, int> statuses_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The processes (not yet ended) whose environment holds HOME=`home`: everything a case started,
// its window's web processes and its watchers included. A process of the test's own (its child, or
// an orphan it took over as their subreaper) whose environment cannot be read counts too: in the
// middle of an exec, a watcher that becomes the previous build, or the removal of a build, shows no
// environment for a moment.
inline std::vector<pid_t> processes_of(const std::filesystem::path& home) {
  const std::string wanted = "HOME=" + home.string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string environment = read_whole_file(it->path() / "environ");
    bool ours = false;
    for (size_t from = 0; from < environment.size() && !ours;) {
      const size_t end = std::min(environment.find('\0', from), environment.size());
      ours = environment.compare(from, end - from, wanted) == 0;
      from = end + 1;
    }
    if (!ours && environment.empty()) {
      // "pid (name) state ppid ...": a process that has not ended, whose parent is the test.
      const std::string stat = read_whole_file(it->path() / "stat");
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 4 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X')
        ours = std::atoi(stat.c_str() + close + 4) == ::getpid();
    }
    if (ours) found.push_back(pid);
  }
  return found;
}

// Waits until no process of `home` runs, at most `limit`.
inline bool wait_for_processes_of(const std::filesystem::path& home,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  return wait_until([&] { return processes_of(home).empty(); }, limit);
}

// Starts `program` with argv {program, "--automation", "two words"}, HOME `home`, PATH and `extra`
// in its environment, its output appended to `log`; with `channel_at` >= 0, the writing end of a
// new pipe is its started channel on that descriptor (named by KELVORS_MODS_STARTED_FD) and
// `*channel` receives the reading end. `keep_fd` (when >= 0) is handed down on the same number.
inline pid_t start_with_home(const std::filesystem::path& program, const std::filesystem::path& home,
                             const std::filesystem::path& log, const std::vector<std::string>& extra,
                             int* channel = nullptr, int keep_fd = -1) {
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  // A sanitizer build's runtime must not mind a preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
  env.insert(env.end(), extra.begin(), extra.end());
  int ends[2] = {-1, -1};
  if (channel != nullptr) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    env.push_back("KELVORS_MODS_STARTED_FD=7");
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program_text = program.string();
  const char* argv[] = {program_text.c_str(), "--automation", "two words", nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (channel != nullptr) {
      if (ends[1] == 7) {
        ::fcntl(7, F_SETFD, 0);
      } else {
        ::dup2(ends[1], 7);
      }
    }
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execve(program_text.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  if (channel != nullptr) {
    ::close(ends[1]);
    *channel = ends[0];
  }
  return child;
}

// Reads the pipe until `word` has come or every writer has closed it; answers what came.
inline std::string read_until_word(int fd, std::string_view word) {
  std::string heard;
  char c = 0;
  while (heard.find(word) == std::string::npos) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    heard += c;
  }
  return heard;
}

// An Xvfb server on a display number it picks itself; none when Xvfb cannot be started. It is not
// the test's child (a middle process starts it), so waiting for every process of the test's does
// not wait for it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t server = ::fork();
      if (server == 0) {
        const std::string fd = std::to_string(ends[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      (void)!::write(ends[1], &server, sizeof server);
      ::_exit(0);
    }
    ::close(ends[1]);
    ::waitpid(middle, nullptr, 0);
    if (::read(ends[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
    std::string number;
    char c = 0;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs `cases` side by side, a thread each, at most `at_once` at a time (0: all at once), and waits
// for all of them: cases that mostly wait (for a crash 25 s in, for a window to run 40 s) cost the
// time of the longest one.
template <class Case>
void run_side_by_side(const std::vector<Case>& cases, const std::function<void(const Case&)>& run, size_t at_once = 0) {
  std::mutex mutex;
  std::condition_variable freed;
  size_t running = 0;
  std::vector<std::thread> threads;
  threads.reserve(cases.size());
  for (const Case& c : cases) {
    if (at_once > 0) {
      std::unique_lock lock(mutex);
      freed.wait(lock, [&] { return running < at_once; });
      ++running;
    }
    threads.emplace_back([&, at_once] {
      run(c);
      if (at_once == 0) return;
      {
        std::lock_guard lock(mutex);
        --running;
      }
      freed.notify_all();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The checks of one case among several that run side by side (the test's count of failures is
// theirs together): each check that fails is reported with the case's name, and the case knows
// whether all of its own held.
class CaseChecks {
 public:
  explicit CaseChecks(std::string name) : name_(std::move(name)) {}
  bool expect(bool holds, const std::string& what) {
    if (!holds) {
      ok_ = false;
      ADD_FAILURE() << name_ << ": " << what;
    }
    return holds;
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = true;
};

}  // namespace km::testing
