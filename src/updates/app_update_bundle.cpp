#include "updates/app_update_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"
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

// The links unpacked so far: each link's path under the target (its parts joined by "/") with its
// target and its entry name.
struct StagedLink {
  std::string target;
  std::string name;
};
using StagedLinks = std::map<std::string, StagedLink>;

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

// Puts the parts of a link's target in front of `rest`; false for an empty or absolute target.
bool push_target(std::deque<std::string>& rest, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
  return true;
}

// More links than this in one resolution is a loop (the kernel's own limit).
constexpr int kMaxLinkExpansions = 40;

// True when a link at `entry_parts` pointing to `target` stays under the unpacked top folder.
// Resolved as the system will resolve it: from the link's own folder, through every staged link
// met on the way; a name that is not a staged link is taken as a folder that stays where it is.
bool link_stays_inside(const std::vector<std::string>& entry_parts, std::string_view target, const StagedLinks& links) {
  // The top folder is the first part, and the resolution may not climb out of it.
  std::vector<std::string> at(entry_parts.begin(), entry_parts.end() - 1);
  std::deque<std::string> rest;
  if (!push_target(rest, target)) return false;
  int expansions = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      if (at.size() <= 1) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const auto link = links.find(joined(at));
    if (link == links.end()) continue;
    if (++expansions > kMaxLinkExpansions) return false;
    at.pop_back();
    if (!push_target(rest, link->second.target)) return false;
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

BundleFileOps system_bundle_file_ops() {
  BundleFileOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) { return system_rename(from, to).value(); };
  ops.make_link = [](const std::string& target, const fs::path& at) {
    return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
  };
  return ops;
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
  StagedLinks links;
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
      if (link == nullptr) return err(archive_unsafe_entry(name));
      // Staged before it is resolved, so that a link that leads through itself is a loop.
      links[joined(*parts)] = StagedLink{link, name};
      if (!link_stays_inside(*parts, link, links)) return err(archive_unsafe_entry(name));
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
  // A link may lead through a link that came after it in the archive: every link is resolved once
  // more through all of them.
  for (const auto& [path, link] : links) {
    const auto parts = safe_parts(path);
    if (!parts || !link_stays_inside(*parts, link.target, links)) return err(archive_unsafe_entry(link.name));
  }
  return target / *top;
}

bool is_install_folder(const fs::path& folder) {
  struct stat marker {};
  return ::lstat((folder / std::string(kInstallFolderMarker)).c_str(), &marker) == 0 && S_ISREG(marker.st_mode);
}

namespace {

// A name that stays one folder beside the link: no separator, not "." or "..", no leading dot.
bool is_plain_folder_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A version as the version parser prints it (letters, digits, ".", "+", "-") names a folder.
bool is_build_name(std::string_view version) {
  if (version.empty() || !std::isalnum(static_cast<unsigned char>(version.front()))) return false;
  for (const char c : version) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

bool is_real_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<std::string> linked_build_name(const fs::path& link) {
  struct stat info {};
  if (::lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  std::error_code ec;
  const std::string target = fs::read_symlink(link, ec).string();
  if (ec || !is_plain_folder_name(target) || target == link.filename().string()) return std::nullopt;
  const fs::path build = link.parent_path() / target;
  if (!is_real_folder(build) || !is_install_folder(build)) return std::nullopt;
  return target;
}

fs::path executable_through_install_link(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  const fs::path link = folder.parent_path() / std::string(kInstallLinkName);
  const std::optional<std::string> build = linked_build_name(link);
  if (!build || *build != folder.filename().string()) return executable;
  return link / executable.filename();
}

namespace {

// The name pattern of the temporary folders of updates beside `link` (the six characters of
// mkdtemp follow it).
std::string update_folder_prefix(const fs::path& link) { return "." + link.filename().string() + ".update-"; }

bool owned_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// A temporary folder an update made and left: by its name, its owner and its content ("new" with
// the unpacked build, "link" and "back" with the links made to switch the install path), so a
// folder of the user's is never taken for one.
bool looks_like_leftover_temp(const fs::path& path, std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6 || !owned_folder(path)) return false;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string inside = it->path().filename().string();
    if (inside != "new" && inside != "link" && inside != "back") return false;
  }
  return !ec;
}

// A build an update put beside the link and left, or switched away from: a folder of ours named
// "{link name}-...", holding the marker, that the link does not lead to.
bool looks_like_leftover_build(const fs::path& path, std::string_view name, const fs::path& link,
                               std::string_view current) {
  const std::string prefix = link.filename().string() + "-";
  return name.starts_with(prefix) && name != current && owned_folder(path) && is_install_folder(path);
}

// Opens `folder` and takes its lock without waiting; -1 when it is held (errno EWOULDBLOCK) or
// cannot be opened.
int lock_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close_fd(fd);
    errno = error;
  }
  return fd;
}

void remove_leftovers_beside(const fs::path& link) {
  const std::optional<std::string> current = linked_build_name(link);
  if (!current) return;
  const std::string prefix = update_folder_prefix(link);
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (auto it = fs::directory_iterator(link.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (looks_like_leftover_temp(it->path(), name, prefix) || looks_like_leftover_build(it->path(), name, link, *current))
      leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) {
    // A running install or watcher holds its folders' locks; those of a killed one are gone with it.
    int fd = lock_folder(leftover);
    if (fd < 0) continue;
    remove_tree(leftover);
    close_fd(fd);
  }
}

}  // namespace

PreviousBuild::PreviousBuild(PreviousBuild&& other) noexcept { *this = std::move(other); }

PreviousBuild& PreviousBuild::operator=(PreviousBuild&& other) noexcept {
  if (this != &other) {
    drop();
    link_ = std::move(other.link_);
    kept_name_ = std::move(other.kept_name_);
    kept_ = std::move(other.kept_);
    fresh_ = std::move(other.fresh_);
    temp_ = std::move(other.temp_);
    kept_lock_fd_ = std::exchange(other.kept_lock_fd_, -1);
    fresh_lock_fd_ = std::exchange(other.fresh_lock_fd_, -1);
    temp_lock_fd_ = std::exchange(other.temp_lock_fd_, -1);
    other.link_.clear();
    other.kept_name_.clear();
    other.kept_.clear();
    other.fresh_.clear();
    other.temp_.clear();
  }
  return *this;
}

PreviousBuild::~PreviousBuild() { drop(); }

void PreviousBuild::close_locks() {
  close_fd(kept_lock_fd_);
  close_fd(fresh_lock_fd_);
  close_fd(temp_lock_fd_);
}

void PreviousBuild::drop() {
  if (!kept_.empty()) remove_tree(kept_);
  if (!temp_.empty()) remove_tree(temp_);
  close_locks();
  link_.clear();
  kept_name_.clear();
  kept_.clear();
  fresh_.clear();
  temp_.clear();
}

Status PreviousBuild::restore() {
  if (empty()) return err(std::string(kNoPreviousBuild));
  const BundleFileOps ops = system_bundle_file_ops();
  const fs::path back = restore_link();
  ::unlink(back.c_str());
  if (const int error = ops.make_link(kept_name_, back); error != 0) return err(os_error_text(error));
  if (const int error = ops.rename(back, link_); error != 0) {
    ::unlink(back.c_str());
    return err(os_error_text(error));
  }
  // The link leads to the kept build again: the build that could not start goes, the kept one stays.
  remove_tree(fresh_);
  kept_.clear();
  drop();
  return ok_status();
}

Status install_update_bundle(const fs::path& link, std::string_view archive, std::string_view executable_name,
                             std::string_view version, const BundleInstallOptions& options) {
  // Only a folder of the application's own is replaced: anywhere else the folder may hold files of
  // the user's, which a switch would delete with the old build.
  if (!is_install_folder(link))
    return err(move_into_place_failed(not_an_install_folder(link.string(), kInstallFolderMarker)));
  const std::optional<std::string> current = linked_build_name(link);
  if (!current) return err(move_into_place_failed(not_a_linked_install(link.string())));
  if (!is_build_name(version)) return err(move_into_place_failed(not_a_build_name(version)));
  remove_leftovers_beside(link);

  const fs::path parent = link.parent_path();
  std::string pattern = (parent / (update_folder_prefix(link) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return err(move_into_place_failed(last_os_error_text()));
  const fs::path temp = pattern;
  int temp_lock = lock_folder(temp);
  if (temp_lock < 0) {
    const std::string reason = last_os_error_text();
    remove_tree(temp);
    return err(move_into_place_failed(reason));
  }
  int kept_lock = -1;
  int fresh_lock = -1;
  const auto fail = [&](std::string text) -> Status {
    remove_tree(temp);
    close_fd(temp_lock);
    close_fd(kept_lock);
    close_fd(fresh_lock);
    return err(std::move(text));
  };
  auto unpacked = unpack_update_archive(archive, temp / "new", options.max_unpacked_bytes);
  if (!unpacked.ok()) return fail(unpacked.error());
  struct stat program {};
  const fs::path executable = *unpacked / std::string(executable_name);
  if (::lstat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode))
    return fail(archive_without_app(executable_name));
  // A build that cannot be started must not take the place of one that can.
  if (::faccessat(AT_FDCWD, executable.c_str(), X_OK, AT_EACCESS) != 0)
    return fail(archive_app_not_executable(executable_name));
  // The new folder must be an install folder too, or the update after it would be refused.
  if (!is_install_folder(*unpacked)) return fail(archive_without_marker(kInstallFolderMarker));

  // Both builds stay locked while they are beside each other, so no clean-up of another process
  // (the new build's own start among them) takes either.
  const fs::path kept = parent / *current;
  kept_lock = lock_folder(kept);
  if (kept_lock < 0) return fail(move_into_place_failed(last_os_error_text()));
  fresh_lock = lock_folder(*unpacked);
  if (fresh_lock < 0) return fail(move_into_place_failed(last_os_error_text()));

  const BundleFileOps& ops = options.file_ops;
  const std::string fresh_name = link.filename().string() + "-" + std::string(version);
  const fs::path fresh = parent / fresh_name;
  if (const int error = ops.rename(*unpacked, fresh); error != 0)
    return fail(move_into_place_failed(os_error_text(error)));
  const auto fail_with_fresh = [&](int error) {
    remove_tree(fresh);
    return fail(move_into_place_failed(os_error_text(error)));
  };
  // The switch: one rename of a new link over the old one.
  const fs::path new_link = temp / "link";
  if (const int error = ops.make_link(fresh_name, new_link); error != 0) return fail_with_fresh(error);
  if (const int error = ops.rename(new_link, link); error != 0) return fail_with_fresh(error);

  // The link leads to the new build; the previous one is kept for the relaunch, or goes now.
  if (options.keep_previous != nullptr) {
    PreviousBuild previous;
    previous.link_ = link;
    previous.kept_name_ = *current;
    previous.kept_ = kept;
    previous.fresh_ = fresh;
    previous.temp_ = temp;
    previous.kept_lock_fd_ = kept_lock;
    previous.fresh_lock_fd_ = fresh_lock;
    previous.temp_lock_fd_ = temp_lock;
    *options.keep_previous = std::move(previous);
    return ok_status();
  }
  remove_tree(kept);
  remove_tree(temp);
  close_fd(temp_lock);
  close_fd(kept_lock);
  close_fd(fresh_lock);
  return ok_status();
}

void remove_leftover_update_copies(const fs::path& executable) {
  if (executable.empty()) return;
  remove_leftovers_beside(executable.parent_path());
}

}  // namespace km
