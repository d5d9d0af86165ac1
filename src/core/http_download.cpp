#include "core/http_download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"

namespace km {

using namespace http_texts;

DownloadedFile::DownloadedFile(DownloadedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      sha256_(std::move(other.sha256_)) {}

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& other) noexcept {
  if (this != &other) {
    this->~DownloadedFile();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    sha256_ = std::move(other.sha256_);
  }
  return *this;
}

DownloadedFile::~DownloadedFile() {
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<void*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Nothing can grow, shrink or write the file any more, nor lift these seals.
constexpr int kDownloadSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
// The same, but stopping only writes from now on: the kernel grants it without waiting for pages
// it still holds. Nothing else can reach the file (it has no path and is closed on exec), and this
// process writes nothing more into it.
constexpr int kDownloadSealsFromNow = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
// How often the full seals are asked while the kernel answers that it still holds a page.
constexpr int kSealAttempts = 4;
}  // namespace

Status seal_download_file(int fd, const std::function<int(int fd, int seals)>& add_seals) {
  for (int attempt = 0; attempt < kSealAttempts; ++attempt) {
    if (add_seals(fd, kDownloadSeals) == 0) return ok_status();
    if (errno != EBUSY) return err(download_seal_failed(last_os_error_text()));
  }
  if (add_seals(fd, kDownloadSealsFromNow) == 0) return ok_status();
  return err(download_seal_failed(last_os_error_text()));
}

Result<DownloadedFile> http_download_file(HttpClient& client, const std::string& url) {
  const int fd = ::memfd_create("kelvors-mods-download", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return err(with_url(url, download_file_failed(last_os_error_text())));
  DownloadedFile empty(fd, nullptr, 0, {});  // closes the file on every early return
  RunningSha256 digest;
  if (!digest.ready()) return err(with_url(url, download_file_failed(os_error_text(ENOMEM))));

  auto body = client.get(HttpRequest{
      .url = url, .body_limit = client.options().archive_limit, .body_sink = [&](std::string_view piece) -> Status {
        KM_TRY(write_all(fd, piece));
        if (!digest.add(piece)) return err(os_error_text(ENOMEM));
        return ok_status();
      }});
  if (!body.ok()) return err(with_url(url, body.error()));
  std::string sha256 = digest.hex();
  if (sha256.empty()) return err(with_url(url, download_file_failed(os_error_text(ENOMEM))));
  if (Status sealed = seal_download_file(fd, [](int file, int seals) { return ::fcntl(file, F_ADD_SEALS, seals); });
      !sealed.ok())
    return err(with_url(url, sealed.error()));
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return err(with_url(url, download_file_failed(last_os_error_text())));
  if (size == 0)
    return DownloadedFile(std::exchange(empty, DownloadedFile()).release_fd(), nullptr, 0, std::move(sha256));
  // Every page is mapped at once: the checks and the unpacking then read without a fault a page.
  void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) return err(with_url(url, download_file_failed(last_os_error_text())));
  return DownloadedFile(std::exchange(empty, DownloadedFile()).release_fd(), data, static_cast<size_t>(size),
                        std::move(sha256));
}

}  // namespace km
