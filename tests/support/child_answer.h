// Work that a test must not do to its own process (refuse new threads, cap the size of the files
// it writes), run in a forked child: the text the work returned and how the child ended.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include "core/files.h"

namespace km::testing {

struct ChildAnswer {
  std::string text;
  int status = -1;  // as waitpid gives it; -1 when no child was started or waited for
  bool exited_cleanly() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline ChildAnswer answer_in_child(const std::function<std::string()>& work) {
  ChildAnswer answer;
  int out[2];
  if (::pipe(out) != 0) return answer;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    (void)write_all(out[1], work());
    ::_exit(0);
  }
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    return answer;
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return answer;
  }
  answer.status = status;
  return answer;
}

// In the child: no file may grow past `bytes`, and a write beyond that fails with EFBIG, as on a
// full disk, instead of ending the process.
inline void cap_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace km::testing
