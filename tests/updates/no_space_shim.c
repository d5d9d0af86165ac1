// Loaded with LD_PRELOAD into a test's program: the Nth change to the file system in the places
// that count (KM_NO_SPACE_AT=N) fails with ENOSPC, as on a full disk, and $HOME/no-space-hit is
// written to say so; with KM_NO_SPACE_STAYS set, every change from the Nth on fails, as on a disk
// that stays full. The places that count are the paths that hold one of the texts of KM_NO_SPACE_IN
// (separated by ":"), by default an update's temporary folder ("/.kelvors-mods.update-"). The changes
// are counted across every process that has the shim loaded (in $HOME/no-space-count): creating a
// file, a folder or a link, writing to a file, and renaming a path from such a place. Every other
// call goes to the system unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The system's own function of that name (through an integer: ISO C has no cast from an object
// pointer to a function pointer).
#define REAL(name, type) ((type)(uintptr_t)dlsym(RTLD_NEXT, name))

static int in_update_folder(const char* path) {
  if (path == NULL) return 0;
  const char* places = getenv("KM_NO_SPACE_IN");
  if (places == NULL) return strstr(path, "/.kelvors-mods.update-") != NULL;
  char place[512];
  for (const char* from = places; *from != '\0';) {
    const char* end = strchr(from, ':');
    const size_t n = end != NULL ? (size_t)(end - from) : strlen(from);
    if (n > 0 && n < sizeof place) {
      memcpy(place, from, n);
      place[n] = '\0';
      if (strstr(path, place) != NULL) return 1;
    }
    if (end == NULL) break;
    from = end + 1;
  }
  return 0;
}

static int fd_in_update_folder(int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return in_update_folder(path);
}

// The number of this change, counted in a file shared by every process of the test.
static int next_change(void) {
  const char* home = getenv("HOME");
  if (home == NULL) return 0;
  char counter[4096];
  snprintf(counter, sizeof counter, "%s/no-space-count", home);
  int (*real_open)(const char*, int, ...) = REAL("open", int (*)(const char*, int, ...));
  const int fd = real_open(counter, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  flock(fd, LOCK_EX);
  char text[32] = {0};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  const int count = (got > 0 ? atoi(text) : 0) + 1;
  const int length = snprintf(text, sizeof text, "%d\n", count);
  if (ftruncate(fd, 0) == 0 && pwrite(fd, text, (size_t)length, 0) < 0) {
  }
  close(fd);
  return count;
}

// True when this change is one that fails.
static int no_space_now(void) {
  const char* at = getenv("KM_NO_SPACE_AT");
  if (at == NULL) return 0;
  const int change = next_change();
  const int fails = getenv("KM_NO_SPACE_STAYS") != NULL ? change >= atoi(at) : change == atoi(at);
  if (!fails) return 0;
  const char* home = getenv("HOME");
  if (home != NULL) {
    char hit[4096];
    snprintf(hit, sizeof hit, "%s/no-space-hit", home);
    int (*real_open)(const char*, int, ...) = REAL("open", int (*)(const char*, int, ...));
    const int fd = real_open(hit, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  errno = ENOSPC;
  return 1;
}

static int open_with(const char* name, int dir, const char* path, int flags, mode_t mode, int at) {
  if ((flags & O_CREAT) && in_update_folder(path) && no_space_now()) return -1;
  if (at) return REAL(name, int (*)(int, const char*, int, ...))(dir, path, flags, mode);
  return REAL(name, int (*)(const char*, int, ...))(path, flags, mode);
}

#define MODE_ARG(flags)                  \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list args;                        \
    va_start(args, flags);               \
    mode = (mode_t)va_arg(args, int);    \
    va_end(args);                        \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags)
  return open_with("open", 0, path, flags, mode, 0);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags)
  return open_with("open64", 0, path, flags, mode, 0);
}
int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags)
  return open_with("openat", dir, path, flags, mode, 1);
}
int openat64(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags)
  return open_with("openat64", dir, path, flags, mode, 1);
}

int mkdir(const char* path, mode_t mode) {
  if (in_update_folder(path) && no_space_now()) return -1;
  return REAL("mkdir", int (*)(const char*, mode_t))(path, mode);
}
int mkdirat(int dir, const char* path, mode_t mode) {
  if (in_update_folder(path) && no_space_now()) return -1;
  return REAL("mkdirat", int (*)(int, const char*, mode_t))(dir, path, mode);
}
int symlink(const char* target, const char* path) {
  if (in_update_folder(path) && no_space_now()) return -1;
  return REAL("symlink", int (*)(const char*, const char*))(target, path);
}
int rename(const char* from, const char* to) {
  if (in_update_folder(from) && no_space_now()) return -1;
  return REAL("rename", int (*)(const char*, const char*))(from, to);
}
ssize_t write(int fd, const void* data, size_t size) {
  if (fd > 2 && size > 0 && fd_in_update_folder(fd) && no_space_now()) return -1;
  return REAL("write", ssize_t(*)(int, const void*, size_t))(fd, data, size);
}
