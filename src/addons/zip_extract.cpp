#include "addons/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include "addons/addons_texts.h"
#include "addons/mod_folders.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

namespace {

namespace texts = addons_texts;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The process umask, read without changing it where the system allows.
mode_t process_umask() {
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

// The entry's Unix mode from its made-by host and external attributes.
std::optional<uint32_t> entry_unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) return std::nullopt;
  if (attributes == 0) return std::nullopt;
  if (host == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (host == ZIP_OPSYS_DOS) {
    uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    if (attributes & 0x01) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

struct SafePath {
  std::vector<std::string> raw;     // the components as stored ("." kept, empty ones dropped)
  std::vector<std::string> folded;  // "." dropped and ".." folded, so the top name is where it lands
};

// The entry name as a relative path. Backslashes count as separators (archives made on Windows use
// them), so "A\..\..\x" is seen for what it is. None when the path would climb out of its folder.
std::optional<SafePath> safe_path_of(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string normalized(name);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  if (!normalized.empty() && normalized.front() == '/') return std::nullopt;  // a root
  if (normalized.size() >= 2 && normalized[1] == ':') return std::nullopt;     // a drive prefix
  SafePath path;
  size_t start = 0;
  while (start <= normalized.size()) {
    size_t slash = normalized.find('/', start);
    if (slash == std::string::npos) slash = normalized.size();
    std::string component = normalized.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;
    path.raw.push_back(component);
    if (component == ".") continue;
    if (component == "..") {
      if (path.folded.empty()) return std::nullopt;
      path.folded.pop_back();
      continue;
    }
    path.folded.push_back(std::move(component));
  }
  return path;
}

std::string join_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i];
  }
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return (a > UINT64_MAX - b) ? UINT64_MAX : a + b; }

constexpr size_t kCopyChunk = 1 << 20;

}  // namespace

Result<std::vector<std::string>> extract_mod_zip(std::string_view zip_bytes, const fs::path& staging,
                                                 const std::optional<std::vector<std::string>>& folder_list,
                                                 uint64_t unpack_limit) {
  if (zip_bytes.empty()) return err(texts::not_a_zip(zip_error_text(ZIP_ER_NOZIP)));
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &open_error);
  if (!source) {
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return err(texts::not_a_zip(text));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &open_error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return err(texts::not_a_zip(text));
  }
  zip_error_fini(&open_error);

  const mode_t umask_bits = process_umask();
  uint64_t declared_total = 0;
  uint64_t written_total = 0;
  std::set<std::string> top_names;
  std::set<fs::path> made_folders;  // parents already created, so each is made once
  std::vector<char> buffer(kCopyChunk);

  auto make_folders = [&](const fs::path& folder) -> Status {
    if (made_folders.count(folder)) return ok_status();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(os_error_text(ec));
    made_folders.insert(folder);
    return ok_status();
  };

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t signed_index = 0; signed_index < count; ++signed_index) {
    const auto index = static_cast<zip_uint64_t>(signed_index);
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return err(texts::zip_entry_error(index, zip_error_strerror(zip_get_error(archive.get()))));

    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw_name) return err(texts::zip_entry_error(index, zip_error_strerror(zip_get_error(archive.get()))));
    const std::string name = raw_name;
    const std::string shown = utf8_lossy(name);

    const auto path = safe_path_of(name);
    if (!path) return err(texts::points_outside(shown));
    const bool skipped = std::any_of(path->raw.begin(), path->raw.end(), [](const std::string& c) {
      return c == ".DS_Store" || c == "__MACOSX";
    });
    if (skipped) continue;

    const auto mode = entry_unix_mode(archive.get(), index);
    if (mode && (*mode & 0xF000) == 0xA000) return err(texts::symbolic_link(shown));

    if (path->raw.empty() || path->raw.front() == "." || path->folded.empty()) return err(texts::has_no_folder(shown));
    const std::string top = utf8_lossy(path->folded.front());

    if (folder_list) {
      const bool listed = std::any_of(folder_list->begin(), folder_list->end(),
                                      [&](const std::string& e) { return matches_folder_pattern(e, top); });
      if (!listed) return err(texts::not_this_mods_folder(top, join_entries(*folder_list)));
    }

    fs::path target = staging;
    for (const std::string& component : path->folded) target /= component;

    const bool is_folder_entry = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (is_folder_entry) {
      KM_TRY(make_folders(target));
      top_names.insert(top);
      continue;
    }

    if (folder_list && path->folded.size() < 2) return err(texts::loose_file(shown));

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0)
      return err(texts::zip_entry_error(index, zip_error_strerror(zip_get_error(archive.get()))));
    const uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    declared_total = saturating_add(declared_total, declared);
    if (declared_total > unpack_limit) return err(std::string(texts::kTooLarge));

    KM_TRY(make_folders(target.parent_path()));
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return err(texts::file_error(path_display(target), last_os_error_text()));
    FdCloser closer{fd};

    // Read through a bound of one byte past the limit, so an entry that lies about its size stops
    // there; the bytes already written by earlier entries count against the same limit.
    while (true) {
      const uint64_t room = unpack_limit + 1 - std::min(written_total, unpack_limit + 1);
      if (room == 0) return err(std::string(texts::kTooLarge));
      const zip_uint64_t want = std::min<uint64_t>(buffer.size(), room);
      const zip_int64_t got = zip_fread(entry.get(), buffer.data(), want);
      if (got < 0) return err(zip_error_strerror(zip_file_get_error(entry.get())));
      if (got == 0) break;
      size_t done = 0;
      while (done < static_cast<size_t>(got)) {
        const ssize_t n = ::write(fd, buffer.data() + done, static_cast<size_t>(got) - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return err(last_os_error_text());
        }
        done += static_cast<size_t>(n);
      }
      written_total += static_cast<uint64_t>(got);
      if (written_total > unpack_limit) return err(std::string(texts::kTooLarge));
    }

    if (mode && (*mode & 0777) != 0) {
      if (::fchmod(fd, static_cast<mode_t>(*mode & 0777) & ~umask_bits) != 0) return err(last_os_error_text());
    }
    top_names.insert(top);
  }

  if (top_names.empty()) return err(std::string(texts::kZipEmpty));
  return std::vector<std::string>(top_names.begin(), top_names.end());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Status verify_sha256(std::string_view bytes, std::string_view expected) {
  const std::string actual = sha256_hex(bytes);
  const std::string_view wanted = trim_unicode(expected);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  const bool same = wanted.size() == actual.size() &&
                    std::equal(wanted.begin(), wanted.end(), actual.begin(), [&](char a, char b) { return lower(a) == b; });
  if (same) return ok_status();
  return err(texts::checksum_mismatch(wanted, actual));
}

}  // namespace km
