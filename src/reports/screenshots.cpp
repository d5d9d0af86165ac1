#include "reports/screenshots.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/text.h"
#include "reports/report_ids.h"
#include "reports/reports_state.h"
#include "reports/reports_texts.h"

namespace km {
namespace texts = reports_texts;

namespace {

constexpr unsigned char kPngMagic[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char kJpegMagic[] = {0xFF, 0xD8, 0xFF};

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `count` bytes (fewer only at the end of the file).
Result<std::string> read_up_to(int fd, size_t count) {
  std::string out(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::read(fd, out.data() + filled, count - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error_text());
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  out.resize(filled);
  return out;
}

bool starts_with_bytes(std::string_view bytes, const unsigned char* magic, size_t size) {
  if (bytes.size() < size) return false;
  return std::equal(magic, magic + size, bytes.begin(),
                    [](unsigned char m, char b) { return m == static_cast<unsigned char>(b); });
}

std::string base64_standard(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(written < 0 ? 0 : static_cast<size_t>(written));
  return out;
}

}  // namespace

void remember_user_files(ReportsState& reports, const std::vector<std::string>& paths) {
  std::lock_guard lock(reports.user_files_mutex);
  reports.user_files.insert(paths.begin(), paths.end());
}

std::set<std::string> user_files(ReportsState& reports) {
  std::lock_guard lock(reports.user_files_mutex);
  return reports.user_files;
}

Result<json> screenshot_attachment(const std::string& path, const std::set<std::string>& offered) {
  if (offered.count(path) == 0) return err(texts::screenshot_unreadable(texts::kScreenshotNotOffered));
  // Non-blocking, so opening a FIFO never waits for a writer; the status is taken from the open
  // file itself, so what was checked is what is read.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return err(texts::screenshot_unreadable(last_os_error_text()));
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return err(texts::screenshot_unreadable(last_os_error_text()));
  if (!S_ISREG(status.st_mode)) return err(texts::screenshot_unreadable(texts::kScreenshotNotAFile));

  auto head = read_up_to(file.fd, sizeof(kPngMagic));
  if (!head.ok()) return err(texts::screenshot_unreadable(head.error()));
  std::string_view type;
  if (starts_with_bytes(*head, kPngMagic, sizeof(kPngMagic))) {
    type = "image/png";
  } else if (starts_with_bytes(*head, kJpegMagic, sizeof(kJpegMagic))) {
    type = "image/jpeg";
  } else {
    return err(std::string(texts::kScreenshotType));
  }
  if (static_cast<uint64_t>(status.st_size) > kScreenshotLimit) return err(std::string(texts::kScreenshotTooLarge));

  // One byte past the limit is asked for, so a file that grew since its status was taken is caught.
  auto rest = read_up_to(file.fd, kScreenshotLimit + 1 - head->size());
  if (!rest.ok()) return err(texts::screenshot_unreadable(rest.error()));
  std::string bytes = std::move(*head) + std::move(*rest);
  if (bytes.size() > kScreenshotLimit) return err(std::string(texts::kScreenshotTooLarge));
  return json{{"type", json_string(type)}, {"data", json_string(base64_standard(bytes))}};
}

}  // namespace km
