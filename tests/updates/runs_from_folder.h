// For the faults the relaunch tests preload into every process of a case: whether this process is
// the build that runs from a folder of a given name (the new build of an update), whose faults act.
#pragma once

#include <limits.h>
#include <string.h>
#include <unistd.h>

// True when this process's executable lies in a folder named `folder`.
static inline int runs_from(const char* folder) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = '\0';
  char* slash = strrchr(exe, '/');
  if (slash == NULL) return 0;
  *slash = '\0';
  const char* name = strrchr(exe, '/');
  return strcmp(name != NULL ? name + 1 : exe, folder) == 0;
}
