// A download held in memory only, with the SHA-256 taken while it arrived.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/http.h"
#include "core/result.h"

namespace km {

// A downloaded archive that lives only as long as this value. It is held in an anonymous memory
// file (it has no path, so no kill leaves it behind anywhere), hashed piece by piece as it arrived,
// then sealed against any change and mapped read-only: the checksum taken on the way in stays true
// of the bytes handed on, and the archive is read in place, never copied.
class DownloadedFile {
 public:
  DownloadedFile() = default;
  DownloadedFile(int fd, const void* data, size_t size, std::string sha256)
      : fd_(fd), data_(data), size_(size), sha256_(std::move(sha256)) {}
  DownloadedFile(DownloadedFile&& other) noexcept;
  DownloadedFile& operator=(DownloadedFile&& other) noexcept;
  DownloadedFile(const DownloadedFile&) = delete;
  DownloadedFile& operator=(const DownloadedFile&) = delete;
  ~DownloadedFile();
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  // The SHA-256 of bytes() as 64 lower-case hexadecimal digits, computed while they arrived.
  const std::string& sha256_hex() const { return sha256_; }
  // The sealed memory file, still owned by this value.
  int fd() const { return fd_; }
  // Hands the open file over (to a value that maps it).
  int release_fd() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  const void* data_ = nullptr;
  size_t size_ = 0;
  std::string sha256_;
};

// Seals the memory file against every change (`add_seals` is fcntl's F_ADD_SEALS in the shipped
// program, answering 0 or -1 with errno set). The kernel refuses the write seal with EBUSY while it
// still holds a page of the file for a moment: the seal is asked again, and when the refusal lasts
// the file is sealed against every later write instead. Any other refusal is an error that says
// the sealing failed.
Status seal_download_file(int fd, const std::function<int(int fd, int seals)>& add_seals);

// http_get_bytes into a DownloadedFile, bounded by the same archive size limit.
Result<DownloadedFile> http_download_file(HttpClient& client, const std::string& url);

}  // namespace km
