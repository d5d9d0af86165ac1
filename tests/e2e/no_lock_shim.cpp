// Loaded with LD_PRELOAD into the application: the data folder's lock file lies on a file system
// without locks, as some network and FUSE file systems are. Every flock() on a file named
// "instance.lock" fails with ENOLCK; every other call goes to the system unchanged.
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool names_lock_file(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* name = std::strrchr(path, '/');
  return name != nullptr && std::strcmp(name, "/instance.lock") == 0;
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  if (names_lock_file(fd)) {
    errno = ENOLCK;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const auto real_flock = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  return real_flock(fd, operation);
}
