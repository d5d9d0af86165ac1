// Writing one zip entry to its file, shared by the ordered extraction and the workers: the
// target created within the umask, the entry's bytes copied through a bounded buffer, its own
// permission bits applied. Small and called for every file (the copy for every chunk), so it is
// all here in the header, inlined where it is used.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_texts.h"
#include "core/files.h"
#include "core/result.h"
#include "core/text.h"

namespace km::unzip {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The process umask, read without changing it where the system allows.
inline mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t current = ::umask(022);
    ::umask(current);
    return current;
  }();
  return mask;
}

// Left uninitialised: only the pages a copy touches are ever mapped.
struct Buffer {
  explicit Buffer(size_t bytes) : data(std::make_unique_for_overwrite<char[]>(bytes)), size(bytes) {}
  std::unique_ptr<char[]> data;
  size_t size;
};

struct Copied {
  uint64_t bytes = 0;
  bool reached_end = false;  // false: stopped at the bound with data left
};

// Copies an entry's data into `fd`, at most `bound` bytes, reading with `read(buffer, size)`
// (bytes read, 0 at the end, or the reader's error). A read failure (a CRC-32 mismatch that the
// reader reports at the end included) or a write failure is that error's text.
template <class Read>
Result<Copied> copy_entry(Read&& read, int fd, uint64_t bound, Buffer& buffer) {
  Copied out;
  while (out.bytes < bound) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size, bound - out.bytes));
    KM_ASSIGN(const size_t got, read(buffer.data.get(), want));
    if (got == 0) {
      out.reached_end = true;
      return out;
    }
    KM_TRY(write_all(fd, std::string_view(buffer.data.get(), got)));
    out.bytes += got;
  }
  return out;
}

// One read from an entry opened on an archive that no other thread uses.
inline Result<size_t> read_entry(zip_file_t* entry, char* buffer, size_t size) {
  const zip_int64_t got = zip_fread(entry, buffer, size);
  if (got < 0) return err(zip_error_strerror(zip_file_get_error(entry)));
  return static_cast<size_t>(got);
}

// Creates (or truncates) the target file, 0666 within the umask; the full path goes in front of
// a failure.
inline Result<int> create_target(const std::filesystem::path& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(zip_texts::file_error(path_display(target), last_os_error_text()));
  return fd;
}

// The entry's own permission bits, when it carries any.
inline Status apply_mode(int fd, const std::optional<uint32_t>& mode, mode_t umask_bits) {
  if (mode && (*mode & 0777) != 0) {
    if (::fchmod(fd, static_cast<mode_t>(*mode & 0777) & ~umask_bits) != 0) return err(last_os_error_text());
  }
  return ok_status();
}

}  // namespace km::unzip
