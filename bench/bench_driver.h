// What the benchmark drivers share. A driver does one cold operation per process, the way a player
// meets it (the first read, parse, load or install after the program starts), and prints its own
// figures as "key=value" words on lines of their own for bench/pairs.py, which starts the drivers
// and their yardsticks as fresh processes, times them whole and compares them pair by pair.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// A file mapped read-only and private, as the application maps a finished download: each page is
// read in on its first touch, so the mapping's cost falls on whoever reads the bytes first.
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

}  // namespace km::bench
