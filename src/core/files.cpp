#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/allocator_tuning.h"
#include "core/text.h"

namespace km {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error_text());
  auto fail = [fd]() -> Error {
    std::string error = last_os_error_text();
    ::close(fd);
    return err(std::move(error));
  };
  // One read of the size the file has now; a file that grows meanwhile is read on to its end, one
  // that shrinks ends where its data does.
  struct stat info;
  if (::fstat(fd, &info) != 0) return fail();
  const size_t expected = S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  std::string out;
  // One byte more than the size: the read that finds the end then needs no larger buffer.
  out.reserve(expected + 1);
  advise_huge_pages(out.data(), out.capacity());
  out.resize(expected + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() + std::max<size_t>(out.size() / 2, 65536));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

namespace {
// `sync`: the bytes are flushed to the disk before the file is closed, so a rename that follows
// never puts a file in place whose contents a power cut could still lose. `opened` is set once the
// file is open, so a caller knows whether a file of its own is there to remove.
Status write_all_to(const std::filesystem::path& path, std::string_view bytes, int flags, bool sync = false,
                    bool* opened = nullptr) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return err(last_os_error_text());
  if (opened != nullptr) *opened = true;
  if (Status written = write_all(fd, bytes); !written.ok()) {
    ::close(fd);
    return written;
  }
  if (sync && ::fsync(fd) != 0) {
    const std::string error = last_os_error_text();
    ::close(fd);
    return err(error);
  }
  if (::close(fd) != 0) return err(last_os_error_text());
  return ok_status();
}
}  // namespace

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_all_to(path, bytes, O_CREAT | O_TRUNC);
}

namespace {
Status write_through_temporary(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path temporary = path;
  temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  bool created = false;
  if (Status written = write_all_to(temporary, bytes, O_CREAT | O_EXCL, sync, &created); !written.ok()) {
    if (created) ::unlink(temporary.c_str());  // a name that was taken belongs to someone else
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string error = last_os_error_text();
    ::unlink(temporary.c_str());
    return err(error);
  }
  return ok_status();
}
}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return write_through_temporary(path, bytes, true);
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  return write_through_temporary(path, bytes, false);
}

std::error_code system_rename(const std::filesystem::path& source, const std::filesystem::path& destination) {
  std::error_code ec;
  std::filesystem::rename(source, destination, ec);
  return ec;
}

}  // namespace km
