#include "updates/app_update_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "updates/app_update_texts.h"

namespace km {
namespace {

using namespace app_update_texts;
namespace fs = std::filesystem;

using ReaderPtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriterPtr = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

std::string archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The entry's name split into its parts; none when it is absolute or holds "..".
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// True when a link at `entry_parts` pointing to `target` stays under the unpacked top folder.
bool link_stays_inside(const std::vector<std::string>& entry_parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Resolve against the link's own folder, lexically: the top folder is the first part, and the
  // link may not climb out of it.
  std::vector<std::string> resolved(entry_parts.begin(), entry_parts.end() - 1);
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (resolved.size() <= 1) return false;
      resolved.pop_back();
    } else if (!part.empty() && part != ".") {
      resolved.emplace_back(part);
    }
    start = end + 1;
  }
  return resolved.size() >= 1;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  // A folder the archive made read-only must be writable again before its entries can go.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

}  // namespace

BundleRenames system_bundle_renames() {
  BundleRenames renames;
  renames.exchange = [](const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  renames.rename = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  return renames;
}

Result<fs::path> unpack_update_archive(std::string_view archive, const fs::path& target, uint64_t max_unpacked_bytes) {
  ReaderPtr reader(archive_read_new(), &archive_read_free);
  WriterPtr writer(archive_write_disk_new(), &archive_write_free);
  if (!reader || !writer) return err(archive_unreadable("out of memory"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return err(archive_unreadable(archive_error(reader.get())));
  // The filter chain must be gzip alone: a plain tar or another compression is not an update.
  if (archive_filter_count(reader.get()) != 2 || archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
    return err(archive_unreadable("not a gzip-compressed tar archive"));

  std::optional<std::string> top;
  uint64_t written = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return err(archive_unreadable(archive_error(reader.get())));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto parts = safe_parts(name);
    if (!parts) return err(archive_unsafe_entry(name));
    const mode_t type = archive_entry_filetype(entry);
    const bool is_link = type == AE_IFLNK;
    if ((type != AE_IFREG && type != AE_IFDIR && !is_link) || archive_entry_hardlink(entry) != nullptr)
      return err(archive_unsafe_entry(name));
    if (is_link) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || !link_stays_inside(*parts, link)) return err(archive_unsafe_entry(name));
    }
    // Everything under one top folder, which is a folder.
    if (!top) {
      top = (*parts)[0];
    } else if (*top != (*parts)[0]) {
      return err(std::string(kArchiveNotOneFolder));
    }
    if (parts->size() == 1 && type != AE_IFDIR) return err(std::string(kArchiveNotOneFolder));

    if (type == AE_IFREG) {
      const la_int64_t size = archive_entry_size(entry);
      if (size < 0 || written + static_cast<uint64_t>(size) > max_unpacked_bytes)
        return err(archive_too_large(max_unpacked_bytes));
    }
    // The names were checked above; the entry is written at its full path under the target.
    fs::path out = target;
    for (const std::string& part : *parts) out /= part;
    archive_entry_set_pathname(entry, out.c_str());
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    // No set-id bits from a download.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return err(archive_write_failed(name, archive_error(writer.get())));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t block_size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(reader.get(), &block, &block_size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) return err(archive_unreadable(archive_error(reader.get())));
        written += block_size;
        if (written > max_unpacked_bytes) return err(archive_too_large(max_unpacked_bytes));
        if (archive_write_data_block(writer.get(), block, block_size, offset) != ARCHIVE_OK)
          return err(archive_write_failed(name, archive_error(writer.get())));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return err(archive_write_failed(name, archive_error(writer.get())));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return err(archive_write_failed(target.string(), archive_error(writer.get())));
  if (!top) return err(std::string(kArchiveNotOneFolder));
  return target / *top;
}

Status install_update_bundle(const fs::path& bundle, std::string_view archive, std::string_view executable_name,
                             const BundleInstallOptions& options) {
  const fs::path parent = bundle.parent_path();
  std::string pattern = (parent / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return err(temp_dir_failed(last_os_error_text()));
  const fs::path temp = pattern;

  const auto fail = [&temp](std::string text) -> Status {
    remove_tree(temp);
    return err(std::move(text));
  };
  auto unpacked = unpack_update_archive(archive, temp / "new", options.max_unpacked_bytes);
  if (!unpacked.ok()) return fail(unpacked.error());
  const fs::path fresh = *unpacked;
  struct stat program {};
  const fs::path executable = fresh / std::string(executable_name);
  if (::lstat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode))
    return fail(archive_without_app(executable_name));

  int error = options.renames.exchange(fresh, bundle);
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    // The file system cannot exchange: move the old bundle aside, the new one in, and put the old
    // one back should the second step fail.
    const fs::path aside = temp / "old";
    error = options.renames.rename(bundle, aside);
    if (error == 0) {
      error = options.renames.rename(fresh, bundle);
      if (error != 0 && options.renames.rename(aside, bundle) != 0) {
        // The old bundle could not come back either: leave it where it is, named, rather than
        // delete the only copy of the app.
        return err(move_into_place_failed(os_error_text(error) + "; the previous app is kept in " + aside.string()));
      }
    }
  }
  if (error != 0) return fail(move_into_place_failed(os_error_text(error)));
  // The old bundle now sits in the temporary folder; it goes with it.
  remove_tree(temp);
  return ok_status();
}

}  // namespace km
