#include "core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/core_texts.h"
#include "core/text.h"

namespace km {
namespace {

namespace fs = std::filesystem;

std::mutex g_lock_mutex;
int g_held_fd = -1;

bool lock_without_waiting(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The descriptor the relaunch named, when it is the lock file at `path`; -1 otherwise. The
// variable is removed either way, so no child sees it.
int take_handed_down_descriptor(const fs::path& path) {
  const std::string variable(kInstanceLockFdVariable);
  const char* text = ::getenv(variable.c_str());
  if (text == nullptr) return -1;
  const std::string digits = text;
  ::unsetenv(variable.c_str());
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int fd = std::stoi(digits);
  // Standard input, output and error belong to whoever started the program.
  if (fd <= STDERR_FILENO) return -1;
  struct stat handed {};
  struct stat file {};
  if (::fstat(fd, &handed) != 0 || !S_ISREG(handed.st_mode)) return -1;
  if (::stat(path.c_str(), &file) != 0 || handed.st_dev != file.st_dev || handed.st_ino != file.st_ino) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int open_lock_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock file this user may only read still takes the lock.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return fd;
}

}  // namespace

InstanceLock take_instance_lock(const fs::path& data_dir) {
  std::lock_guard guard(g_lock_mutex);
  if (g_held_fd >= 0) return {InstanceLockState::Held, {}};
  const fs::path path = data_dir / kInstanceLockFile;

  if (const int handed = take_handed_down_descriptor(path); handed >= 0) {
    // Locking it again succeeds when the lock came down with it, or when nobody holds it now.
    if (lock_without_waiting(handed)) {
      g_held_fd = handed;
      return {InstanceLockState::Held, {}};
    }
    ::close(handed);
  }

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return {InstanceLockState::Unavailable, texts::instance_lock_failed(path.string(), os_error_text(ec))};
  const int fd = open_lock_file(path);
  if (fd < 0) return {InstanceLockState::Unavailable, texts::instance_lock_failed(path.string(), last_os_error_text())};
  if (lock_without_waiting(fd)) {
    g_held_fd = fd;
    return {InstanceLockState::Held, {}};
  }
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return {InstanceLockState::HeldByAnother, {}};
  return {InstanceLockState::Unavailable, texts::instance_lock_failed(path.string(), os_error_text(error))};
}

int held_instance_lock_descriptor() {
  std::lock_guard guard(g_lock_mutex);
  return g_held_fd;
}

void hand_instance_lock_to_exec() {
  std::lock_guard guard(g_lock_mutex);
  if (g_held_fd < 0) return;
  ::fcntl(g_held_fd, F_SETFD, 0);
  ::setenv(std::string(kInstanceLockFdVariable).c_str(), std::to_string(g_held_fd).c_str(), 1);
}

}  // namespace km
