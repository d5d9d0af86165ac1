/*
 * Carries quit signals from an asynchronous handler to ordinary code through a close-on-exec pipe.
 * The pipe is made first, then the reader thread, and the handlers last, so a handler finds a
 * valid write end and a failure on the way leaves the signals' handling untouched.
 */
#include "core/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/side_thread.h"

namespace km {
namespace {

int g_quit_pipe[2] = {-1, -1};

void on_quit_signal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_quit_pipe[1], &byte, 1);
  errno = saved_errno;
}

void watch_quit_pipe(const std::function<void(int)>& on_signal) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_quit_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    on_signal(byte);
  }
}

bool was_ignored(int sig) {
  struct sigaction before {};
  // sa_handler may share storage with sa_sigaction, so the flag tells whether it can be read.
  return ::sigaction(sig, nullptr, &before) == 0 && !(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN;
}

}  // namespace

Status watch_quit_signals(std::function<void(int signal)> on_signal, IgnoredQuitSignals ignored) {
  if (::pipe2(g_quit_pipe, O_CLOEXEC) != 0) return ok_status();
  KM_TRY(start_detached_thread([on_signal = std::move(on_signal)] { watch_quit_pipe(on_signal); }));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (ignored == IgnoredQuitSignals::stay_ignored && was_ignored(sig)) continue;
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  return ok_status();
}

}  // namespace km
