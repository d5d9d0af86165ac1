// Preloaded into a window build by the relaunch tests: its web process (WebKitWebProcess, which
// inherits the preload) aborts, or hangs until the process that started it ends, as it starts, as a web part that
// fails on a player's system does. KM_WEB_PROCESS_FAULT chooses "abort" or "hang"; every other process is left alone.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void fail_in_the_web_process(void) {
  if (strcmp(program_invocation_short_name, "WebKitWebProcess") != 0) return;
  const char* fault = getenv("KM_WEB_PROCESS_FAULT");
  if (fault != NULL && strcmp(fault, "hang") == 0) {
    // It never answers, but goes with the process that started it, also when that one ended before
    // the signal was asked for. KM_WEB_PROCESS_HANGING names a file made once it hangs.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* hanging = getenv("KM_WEB_PROCESS_HANGING");
    if (hanging != NULL) close(open(hanging, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    while (getppid() == parent) {
      struct timespec pause = {0, 100000000};
      nanosleep(&pause, NULL);
    }
    _exit(0);
  }
  abort();
}
