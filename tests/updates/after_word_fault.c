// Preloaded into a window build by the relaunch tests: the build crashes (SIGSEGV, which its crash
// capture records) once it has said on the started channel that its page is up, at once
// (KM_AFTER_WORD_FAULT=crash), 2 s later (crash-later) or {n} s later (crash-after-{n}), as a build
// that fails as its work begins, or later, does. With KM_FAULTY_BUILD={folder} only a build that runs
// from a folder of that name is touched, and the word counts on whichever pipe it is said (a later
// start of a build on trial makes its channel itself); without it, only the process that an update's
// relaunch started, with KELVORS_MODS_STARTED_FD set, on that descriptor. The web processes it
// starts are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "runs_from_folder.h"

static int g_active = 0;
static int g_channel = -1;  // -1 with g_active: any pipe
static int g_delay = 0;

__attribute__((constructor)) static void read_the_fault(void) {
  const char* fault = getenv("KM_AFTER_WORD_FAULT");
  if (fault == NULL) return;
  const char* build = getenv("KM_FAULTY_BUILD");
  if (build != NULL) {
    if (!runs_from(build)) return;
  } else {
    const char* fd = getenv("KELVORS_MODS_STARTED_FD");
    if (fd == NULL) return;
    g_channel = atoi(fd);
  }
  g_active = 1;
  if (strcmp(fault, "crash-later") == 0) g_delay = 2;
  if (strncmp(fault, "crash-after-", 12) == 0) g_delay = atoi(fault + 12);
}

static void* crash_later(void* unused) {
  (void)unused;
  struct timespec pause = {g_delay, 0};
  while (nanosleep(&pause, &pause) != 0) {
  }
  raise(SIGSEGV);
  return NULL;
}

static int is_the_channel(int fd) {
  if (g_channel >= 0) return fd == g_channel;
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real_write)(int, const void*, size_t) = NULL;
  if (real_write == NULL) real_write = (ssize_t(*)(int, const void*, size_t))(uintptr_t)dlsym(RTLD_NEXT, "write");
  const ssize_t written = real_write(fd, data, size);
  if (g_active && size >= 8 && memcmp(data, "started\n", 8) == 0 && is_the_channel(fd)) {
    g_active = 0;
    if (g_delay == 0) raise(SIGSEGV);
    pthread_t thread;
    pthread_create(&thread, NULL, crash_later, NULL);
  }
  return written;
}
