#include "updates/app_update_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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

// The name pattern of the temporary folders of updates beside `bundle` (the six characters of
// mkdtemp follow it).
std::string update_folder_prefix(const fs::path& bundle) { return "." + bundle.filename().string() + ".update-"; }

// A folder an update made and left: by its name, its owner and its content ("new" with the
// unpacked build, "old" with the moved-aside one, "failed" with a build that could not start and
// was moved aside again), so a folder of the user's is never taken for one.
bool looks_like_leftover(const fs::path& path, std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string inside = it->path().filename().string();
    if (inside != "new" && inside != "old" && inside != "failed") return false;
  }
  return !ec;
}

void remove_leftovers_beside(const fs::path& bundle) {
  const std::string prefix = update_folder_prefix(bundle);
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (auto it = fs::directory_iterator(bundle.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (looks_like_leftover(it->path(), it->path().filename().string(), prefix)) leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) {
    // An install that runs now holds its folder's lock; the lock of a killed one is gone with it.
    int fd = ::open(leftover.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_tree(leftover);
    close_fd(fd);
  }
}

// Exchanges `a` and `b`, or where the file system cannot exchange, moves `b` aside to `aside` and
// `a` in its place, putting `b` back should the second step fail. Answers 0 or the errno value;
// `stranded` is set when `b` could not come back.
int swap_folders(const BundleRenames& renames, const fs::path& a, const fs::path& b, const fs::path& aside,
                 bool& stranded) {
  stranded = false;
  int error = renames.exchange(a, b);
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    error = renames.rename(b, aside);
    if (error == 0) {
      error = renames.rename(a, b);
      if (error != 0 && renames.rename(aside, b) != 0) stranded = true;
    }
  }
  return error;
}

std::mutex g_previous_mutex;
PreviousBuild& previous_slot() {
  static auto* kept = new PreviousBuild;  // never destroyed: it may be in use while the process ends
  return *kept;
}

}  // namespace

PreviousBuild::PreviousBuild(PreviousBuild&& other) noexcept { *this = std::move(other); }

PreviousBuild& PreviousBuild::operator=(PreviousBuild&& other) noexcept {
  if (this != &other) {
    drop();
    bundle_ = std::move(other.bundle_);
    kept_ = std::move(other.kept_);
    temp_ = std::move(other.temp_);
    lock_fd_ = other.lock_fd_;
    other.bundle_.clear();
    other.kept_.clear();
    other.temp_.clear();
    other.lock_fd_ = -1;
  }
  return *this;
}

PreviousBuild::~PreviousBuild() { drop(); }

void PreviousBuild::drop() {
  if (!temp_.empty()) remove_tree(temp_);
  close_fd(lock_fd_);
  bundle_.clear();
  kept_.clear();
  temp_.clear();
}

Status PreviousBuild::restore() {
  if (empty()) return err(std::string(kNoPreviousBuild));
  bool stranded = false;
  const int error = swap_folders(system_bundle_renames(), kept_, bundle_, temp_ / "failed", stranded);
  if (error != 0) {
    std::string reason = os_error_text(error);
    if (stranded) {
      // Neither build is in the install folder: keep both where they are rather than delete one.
      reason += "; the previous build is kept in " + kept_.string();
      close_fd(lock_fd_);
      temp_.clear();
    }
    return err(std::move(reason));
  }
  // The build that could not start now sits in the temporary folder and goes with it.
  drop();
  return ok_status();
}

Status install_update_bundle(const fs::path& bundle, std::string_view archive, std::string_view executable_name,
                             const BundleInstallOptions& options) {
  // Only a folder of the application's own is replaced: anywhere else the folder may hold files of
  // the user's, which a swap would delete with the old build.
  if (!is_install_folder(bundle))
    return err(move_into_place_failed(not_an_install_folder(bundle.string(), kInstallFolderMarker)));
  remove_leftovers_beside(bundle);

  const fs::path parent = bundle.parent_path();
  std::string pattern = (parent / (update_folder_prefix(bundle) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return err(move_into_place_failed(last_os_error_text()));
  const fs::path temp = pattern;
  int lock_fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) {
    const std::string reason = last_os_error_text();
    close_fd(lock_fd);
    remove_tree(temp);
    return err(move_into_place_failed(reason));
  }

  const auto fail = [&temp, &lock_fd](std::string text) -> Status {
    remove_tree(temp);
    close_fd(lock_fd);
    return err(std::move(text));
  };
  auto unpacked = unpack_update_archive(archive, temp / "new", options.max_unpacked_bytes);
  if (!unpacked.ok()) return fail(unpacked.error());
  const fs::path fresh = *unpacked;
  struct stat program {};
  const fs::path executable = fresh / std::string(executable_name);
  if (::lstat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode))
    return fail(archive_without_app(executable_name));
  // A build that cannot be started must not take the place of one that can.
  if (::faccessat(AT_FDCWD, executable.c_str(), X_OK, AT_EACCESS) != 0)
    return fail(archive_app_not_executable(executable_name));
  // The new folder must be an install folder too, or the update after it would be refused.
  if (!is_install_folder(fresh)) return fail(archive_without_marker(kInstallFolderMarker));

  const fs::path aside = temp / "old";
  bool stranded = false;
  const int error = swap_folders(options.renames, fresh, bundle, aside, stranded);
  if (stranded) {
    // The old bundle could not come back either: leave it where it is, named, rather than delete
    // the only copy of the app.
    close_fd(lock_fd);
    return err(move_into_place_failed(os_error_text(error) + "; the previous app is kept in " + aside.string()));
  }
  if (error != 0) return fail(move_into_place_failed(os_error_text(error)));
  // The old bundle now sits in the temporary folder: kept for the relaunch, or gone with it.
  if (options.keep_previous != nullptr) {
    PreviousBuild previous;
    previous.bundle_ = bundle;
    previous.kept_ = fs::exists(aside) ? aside : fresh;
    previous.temp_ = temp;
    previous.lock_fd_ = lock_fd;
    *options.keep_previous = std::move(previous);
    return ok_status();
  }
  remove_tree(temp);
  close_fd(lock_fd);
  return ok_status();
}

void remove_leftover_update_copies(const fs::path& executable) {
  if (executable.empty()) return;
  const fs::path bundle = executable.parent_path();
  if (is_install_folder(bundle)) remove_leftovers_beside(bundle);
}

void keep_previous_build_for_relaunch(PreviousBuild previous) {
  std::lock_guard lock(g_previous_mutex);
  previous_slot() = std::move(previous);
}

void drop_previous_build() {
  std::lock_guard lock(g_previous_mutex);
  previous_slot() = PreviousBuild();
}

std::string exec_updated_build(const std::function<std::string()>& exec) {
  std::lock_guard lock(g_previous_mutex);
  PreviousBuild& previous = previous_slot();
  if (previous.empty()) return exec();

  // The watcher: a process of its own (its parent is gone at once, so no one must reap it) that
  // waits on a pipe whose writing end closes with the exec. End of file: the new build runs, and
  // the previous one is removed; a byte: the exec failed, and the previous build stays.
  const std::string temp = previous.temp_.string();
  const char* remove_argv[] = {"rm", "-rf", "--", temp.c_str(), nullptr};
  int pipe_fds[2] = {-1, -1};
  bool watching = ::pipe2(pipe_fds, O_CLOEXEC) == 0;
  if (watching) {
    const pid_t middle = ::fork();
    if (middle == 0) {
      // Only calls that are safe in the child of a process with threads.
      if (::fork() != 0) ::_exit(0);
      ::close(pipe_fds[1]);
      char byte = 0;
      ssize_t n = 0;
      do {
        n = ::read(pipe_fds[0], &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 0) ::execv("/bin/rm", const_cast<char* const*>(remove_argv));
      ::_exit(0);
    }
    ::close(pipe_fds[0]);
    if (middle > 0) {
      ::waitpid(middle, nullptr, 0);
    } else {
      ::close(pipe_fds[1]);
      watching = false;
    }
  }

  std::string failure = exec();
  if (watching) {
    const char byte = 1;
    (void)!::write(pipe_fds[1], &byte, 1);
    ::close(pipe_fds[1]);
  }
  if (Status restored = previous.restore(); !restored.ok()) {
    std::fprintf(stderr, "%s\n", previous_build_not_restored(restored.error()).c_str());
    return failure;
  }
  std::fprintf(stderr, "%s\n", previous_build_restored(failure).c_str());
  std::fflush(stderr);
  return exec();
}

}  // namespace km
