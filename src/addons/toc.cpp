#include "addons/toc.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "catalog/catalog.h"
#include "core/files.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

namespace {

bool is_regular_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The part of a file name after its last "."; none when there is no "." or the only one leads.
bool has_toc_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  return equals_ignoring_ascii_case(ext, "toc");
}

}  // namespace

std::optional<fs::path> find_toc_file(const fs::path& folder) {
  const std::string name = folder.filename().native();
  if (!is_valid_utf8(name)) return std::nullopt;
  for (const std::string& candidate : {name + "_Vuvuvod.toc", name + ".toc"}) {
    fs::path path = folder / candidate;
    if (is_regular_file_following_links(path)) return path;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_toc_extension(it->path().filename().native())) found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

std::optional<std::string> read_toc_text(const fs::path& folder) {
  auto toc = find_toc_file(folder);
  if (!toc) return std::nullopt;
  auto bytes = read_file_bytes(*toc);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<std::string> toc_version_from_text(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  std::optional<std::string> version;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (true) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    while (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
    line = trim_unicode(line);
    if (line.size() >= 2 && line.substr(0, 2) == "##") {
      const std::string_view header = line.substr(2);
      const size_t colon = header.find(':');
      if (colon != std::string_view::npos) {
        const std::string key = ascii_lower(trim_unicode(header.substr(0, colon)));
        const std::string_view value = trim_unicode(header.substr(colon + 1));
        if (!value.empty() && key == "version") version = std::string(value);
      }
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return version;
}

std::optional<std::string> read_toc_version(const fs::path& addons_dir, std::string_view folder_name) {
  if (!is_plain_name(folder_name)) return std::nullopt;
  auto text = read_toc_text(addons_dir / std::string(folder_name));
  if (!text) return std::nullopt;
  return toc_version_from_text(*text);
}

std::optional<std::string> installed_version(const fs::path& addons_dir, const CatalogMod& mod) {
  if (mod.toc) return read_toc_version(addons_dir, *mod.toc);
  if (!mod.folders.empty()) return read_toc_version(addons_dir, mod.folders.front());
  return std::nullopt;
}

bool is_valid_seed(const CatalogMod& mod, std::string_view key, std::string_view contents) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos || key.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view folder = key.substr(0, slash);
  const std::string_view file = key.substr(slash + 1);
  if (!is_plain_name(folder)) return false;
  if (std::find(mod.folders.begin(), mod.folders.end(), folder) == mod.folders.end()) return false;
  if (file.empty() || file.front() == '.') return false;
  for (unsigned char c : file) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return contents.size() <= kSeedSizeLimit;
}

std::vector<std::pair<std::string, std::string>> seed_files_of(const CatalogMod& mod) {
  std::vector<std::pair<std::string, std::string>> seeds;
  for (const auto& [key, contents] : mod.seed_files)  // std::map: already in key order
    if (is_valid_seed(mod, key, contents)) seeds.emplace_back(key, contents);
  return seeds;
}

bool write_seed_file(const fs::path& target, std::string_view contents, bool flush_to_disk) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().native();
  const std::string partial = "." + name + ".km-seed";
  std::error_code ec;
  const fs::file_status existing = fs::status(target, ec);
  if (fs::status_known(existing) && fs::exists(existing)) {
    // The user's file stays, whatever it holds; a hidden copy an interrupted run left goes.
    const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
      ::unlinkat(folder, partial.c_str(), 0);
      ::close(folder);
    }
    return false;
  }
  bool created_folder = false;
  if (!fs::exists(fs::symlink_status(parent, ec))) {
    fs::create_directories(parent, ec);
    if (ec) return false;
    created_folder = true;
  }
  // The mod's folder is opened without following a link, and the file created without following
  // one: a link the user placed in AddOns never leads a seed file out of the mod's folder.
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return created_folder;
  // The contents go to a hidden name first and are linked in under the real name only when whole,
  // so a full disk or a kill never leaves half a seed file where the user's would be. The link
  // fails when anything took the name meanwhile (even a dangling link): that one stays.
  ::unlinkat(folder, partial.c_str(), 0);  // one an interrupted run left
  const int fd = ::openat(folder, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    bool whole = write_all(fd, contents).ok();
    if (whole && flush_to_disk) whole = ::fsync(fd) == 0;
    if (::close(fd) != 0) whole = false;
    if (whole && ::linkat(folder, partial.c_str(), folder, name.c_str(), 0) != 0 && errno != EEXIST) {
      // A file system without hard links: a rename that refuses to replace does the same.
      if (::renameat2(folder, partial.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0 &&
          (errno == EINVAL || errno == ENOSYS) && ::faccessat(folder, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
        (void)::renameat(folder, partial.c_str(), folder, name.c_str());
    }
    ::unlinkat(folder, partial.c_str(), 0);  // a seed that cannot be written in full is not worth an error
  }
  ::close(folder);
  return created_folder;
}

}  // namespace km
