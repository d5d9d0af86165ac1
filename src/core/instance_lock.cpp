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

// The descriptor the environment names, when it is an open descriptor of the lock file at `path`;
// -1 otherwise. Only looks.
int named_lock_descriptor(const fs::path& path) {
  const char* text = ::getenv(std::string(kInstanceLockFdVariable).c_str());
  if (text == nullptr) return -1;
  const std::string digits = text;
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int fd = std::stoi(digits);
  // Standard input, output and error belong to whoever started the program.
  if (fd <= STDERR_FILENO) return -1;
  struct stat handed {};
  struct stat file {};
  if (::fstat(fd, &handed) != 0 || !S_ISREG(handed.st_mode)) return -1;
  if (::stat(path.c_str(), &file) != 0 || handed.st_dev != file.st_dev || handed.st_ino != file.st_ino) return -1;
  return fd;
}

// The descriptor the relaunch named, when it is the lock file at `path`; -1 otherwise. The
// variable is removed either way, so no child sees it.
int take_handed_down_descriptor(const fs::path& path) {
  const int fd = named_lock_descriptor(path);
  ::unsetenv(std::string(kInstanceLockFdVariable).c_str());
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// The mark of an open window: a shared lock on the first byte, which a descriptor open for
// reading only can take too.
struct flock window_mark(short type) {
  struct flock mark {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = 0;
  mark.l_len = 1;
  return mark;
}

void set_window_mark(int fd) {
  struct flock mark = window_mark(F_RDLCK);
  (void)::fcntl(fd, F_OFD_SETLK, &mark);
}

// Holds the lock from now on, marked as a copy whose window is open.
void hold(int fd) {
  set_window_mark(fd);
  g_held_fd = fd;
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
      hold(handed);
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
    hold(fd);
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

bool instance_lock_handed_down(const fs::path& data_dir) {
  std::lock_guard guard(g_lock_mutex);
  return g_held_fd < 0 && named_lock_descriptor(data_dir / kInstanceLockFile) >= 0;
}

void note_window_closed() {
  std::lock_guard guard(g_lock_mutex);
  if (g_held_fd < 0) return;
  struct flock mark = window_mark(F_UNLCK);
  (void)::fcntl(g_held_fd, F_OFD_SETLK, &mark);
}

bool holder_window_open(const fs::path& data_dir) {
  const int fd = ::open((data_dir / kInstanceLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  // Asks whether an exclusive lock on the byte could be set: any holder's shared mark is in its way.
  struct flock probe = window_mark(F_WRLCK);
  const bool asked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0;
  ::close(fd);
  return !asked || probe.l_type != F_UNLCK;
}

EndingCopyWait wait_for_ending_copy(const fs::path& data_dir, std::chrono::milliseconds limit,
                                    const std::function<void(std::chrono::milliseconds round)>& pause) {
  constexpr std::chrono::milliseconds kRound{50};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const InstanceLock lock = take_instance_lock(data_dir);
    if (lock.state == InstanceLockState::Held) return EndingCopyWait::Taken;
    if (lock.state == InstanceLockState::Unavailable) return EndingCopyWait::StillHeld;
    if (holder_window_open(data_dir)) return EndingCopyWait::WindowOpen;
    if (std::chrono::steady_clock::now() >= deadline) return EndingCopyWait::StillHeld;
    pause(kRound);
  }
}

}  // namespace km
