// What the benchmark drivers share. A driver does one cold operation per process, the way a player
// meets it (the first read, parse, load or install after the program starts), and prints its own
// figures as "key=value" words on lines of their own for bench/pairs.py, which starts the drivers
// and their yardsticks as fresh processes, times them whole and compares them pair by pair.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/sha256.h"

namespace km::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the driver with a message on standard error: the measurement could not be made.
[[noreturn]] inline void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// A file mapped read-only and private: each page is read in on its first touch, so the mapping's
// cost falls on whoever reads the bytes first.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(std::string("cannot open ") + path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(std::string("cannot stat ") + path);
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) return;
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (data_ == MAP_FAILED) fail(std::string("cannot map ") + path);
  }
  ~MappedFile() {
    if (data_ != nullptr && data_ != MAP_FAILED) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// libcurl hands a body over in pieces of at most this many bytes (CURL_MAX_WRITE_SIZE).
inline constexpr size_t kBodyPiece = 16 * 1024;

// Reads the file at `path` piece by piece, as a download's body arrives, handing each piece to
// `take`.
template <typename Take>
void read_in_pieces(const char* path, Take&& take) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot open ") + path);
  std::string piece(kBodyPiece, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(std::string("cannot read ") + path);
    if (got == 0) break;
    take(std::string_view(piece.data(), static_cast<size_t>(got)));
  }
  ::close(fd);
}

// A file received the way the application receives a download (core/http_download.cpp): each
// piece written to a memory file and added to the running SHA-256, then every page of the memory
// file mapped at once.
class ReceivedFile {
 public:
  explicit ReceivedFile(const char* path) {
    fd_ = ::memfd_create("bench-download", MFD_CLOEXEC);
    if (fd_ < 0) fail("cannot make a memory file");
    RunningSha256 digest;
    if (!digest.ready()) fail("cannot start a SHA-256");
    read_in_pieces(path, [&](std::string_view piece) {
      for (size_t done = 0; done < piece.size();) {
        const ssize_t put = ::write(fd_, piece.data() + done, piece.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail("cannot write the memory file");
        done += static_cast<size_t>(put);
      }
      if (!digest.add(piece)) fail("cannot hash a piece");
    });
    sha256_ = digest.hex();
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0) fail("cannot size the memory file");
    size_ = static_cast<size_t>(size);
    if (size_ == 0) return;
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (data_ == MAP_FAILED) fail("cannot map the memory file");
  }
  ~ReceivedFile() {
    if (data_ != nullptr && data_ != MAP_FAILED) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  const std::string& sha256() const { return sha256_; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  std::string sha256_;
};

}  // namespace km::bench
