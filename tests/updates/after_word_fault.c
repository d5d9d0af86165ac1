// Preloaded into a window build by the relaunch tests: the build crashes (SIGSEGV, which its crash
// capture records) once it has said on the started channel that its page is up, at once
// (KM_AFTER_WORD_FAULT=crash) or 2 s later (crash-later), as a build that fails as its work begins
// does. Only the process that an update's relaunch started, with KELVORS_MODS_STARTED_FD set, is
// touched; the web processes it starts are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int g_channel = -1;
static int g_later = 0;

__attribute__((constructor)) static void read_the_fault(void) {
  const char* fd = getenv("KELVORS_MODS_STARTED_FD");
  const char* fault = getenv("KM_AFTER_WORD_FAULT");
  if (fd == NULL || fault == NULL) return;
  g_channel = atoi(fd);
  g_later = strcmp(fault, "crash-later") == 0;
}

static void* crash_later(void* unused) {
  (void)unused;
  struct timespec pause = {2, 0};
  while (nanosleep(&pause, &pause) != 0) {
  }
  raise(SIGSEGV);
  return NULL;
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real_write)(int, const void*, size_t) = NULL;
  if (real_write == NULL) real_write = (ssize_t(*)(int, const void*, size_t))(uintptr_t)dlsym(RTLD_NEXT, "write");
  const ssize_t written = real_write(fd, data, size);
  if (g_channel >= 0 && fd == g_channel && size >= 8 && memcmp(data, "started\n", 8) == 0) {
    g_channel = -1;
    if (!g_later) raise(SIGSEGV);
    pthread_t thread;
    pthread_create(&thread, NULL, crash_later, NULL);
  }
  return written;
}
