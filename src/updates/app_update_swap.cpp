#include "updates/app_update_bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "updates/updates_texts.h"

namespace km {
namespace {

using namespace updates_texts;
namespace fs = std::filesystem;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  // A folder the archive made read-only must be writable again before its entries can go.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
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

fs::path previous_build_link(const fs::path& link) {
  return link.parent_path() / (link.filename().string() + ".previous");
}

std::string build_folder_version(const fs::path& link, std::string_view folder_name) {
  const std::string prefix = link.filename().string() + "-";
  return std::string(folder_name.starts_with(prefix) ? folder_name.substr(prefix.size()) : folder_name);
}

std::optional<BuildOnTrial> build_on_trial(const fs::path& link) {
  const std::optional<std::string> build = linked_build_name(link);
  if (!build) return std::nullopt;
  const std::optional<std::string> previous = linked_build_name(previous_build_link(link));
  if (!previous || *previous == *build) return std::nullopt;
  return BuildOnTrial{link, *build, *previous};
}

std::optional<std::string> build_being_tried(const fs::path& executable, bool running_on_trial) {
  if (executable.empty()) return std::nullopt;
  const fs::path folder = executable.parent_path();
  // Named through the install path, or from a build folder beside it.
  const bool through_link = linked_build_name(folder).has_value();
  const fs::path link = through_link ? folder : folder.parent_path() / std::string(kInstallLinkName);
  if (const std::optional<BuildOnTrial> trial = build_on_trial(link)) return build_folder_version(link, trial->build);
  if (!running_on_trial) return std::nullopt;
  // The link is read once: it may change between two readings.
  const std::optional<std::string> linked = linked_build_name(link);
  if (!linked) return std::nullopt;
  if (through_link) return build_folder_version(link, *linked);
  const std::string name = folder.filename().string();
  if (!name.starts_with(link.filename().string() + "-") || !is_install_folder(folder)) return std::nullopt;
  return build_folder_version(link, name);
}

std::string update_folder_prefix(const fs::path& link) { return "." + link.filename().string() + ".update-"; }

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

namespace {

bool owned_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool is_empty_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_empty(path, ec) && !ec;
}

// A temporary folder an update made and left: by its name, its owner and its content ("new" with
// the unpacked build, "link" with the link made to switch the install path, "previous" with the
// previous build's link being made, "old" with a build being removed; "back" from earlier
// releases), so a folder of the user's is never taken for one.
bool looks_like_leftover_temp(const fs::path& path, std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6 || !owned_folder(path)) return false;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string inside = it->path().filename().string();
    if (inside != "new" && inside != "link" && inside != "previous" && inside != "old" && inside != "back")
      return false;
  }
  return !ec;
}

// A build an update put beside the link and left, or switched away from: a folder of ours named
// "{link name}-...", holding the marker, that the link does not lead to and that the previous
// build's link does not name while a new build is on trial. An empty folder of that name (what an
// earlier release's removal left when it was killed) holds nothing to lose.
bool looks_like_leftover_build(const fs::path& path, std::string_view name, const fs::path& link,
                               std::string_view current, std::string_view previous = {}) {
  const std::string prefix = link.filename().string() + "-";
  return name.starts_with(prefix) && name != current && name != previous && owned_folder(path) &&
         (is_install_folder(path) || is_empty_folder(path));
}

// Removes the build folder `build` beside `link`: it is first renamed into a temporary folder of
// an update, so that a kill during the removal leaves a folder that the clean-up knows, never a
// half-removed build without its marker.
void remove_build(const fs::path& link, const fs::path& build) {
  std::string pattern = (link.parent_path() / (update_folder_prefix(link) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    remove_tree(build);
    return;
  }
  const fs::path temp = pattern;
  if (::rename(build.c_str(), (temp / "old").c_str()) != 0) remove_tree(build);
  remove_tree(temp);
}

void remove_leftovers_beside(const fs::path& link) {
  const std::optional<std::string> current = linked_build_name(link);
  if (!current) return;
  // The previous build of a build on trial stays; a link of that name that names no other build
  // (the build it named has gone, or the install path leads to it again) is of no more use.
  const std::optional<BuildOnTrial> trial = build_on_trial(link);
  const fs::path previous_link = previous_build_link(link);
  struct stat previous_info {};
  if (!trial && ::lstat(previous_link.c_str(), &previous_info) == 0 && S_ISLNK(previous_info.st_mode))
    ::unlink(previous_link.c_str());
  const std::string previous = trial ? trial->previous : std::string();
  const std::string prefix = update_folder_prefix(link);
  std::vector<std::pair<fs::path, bool>> leftovers;  // and whether it is a build
  std::error_code ec;
  for (auto it = fs::directory_iterator(link.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (looks_like_leftover_temp(it->path(), name, prefix)) {
      leftovers.emplace_back(it->path(), false);
    } else if (looks_like_leftover_build(it->path(), name, link, *current, previous)) {
      leftovers.emplace_back(it->path(), true);
    }
  }
  for (const auto& [leftover, is_build] : leftovers) {
    // A running install or watcher holds its folders' locks; those of a killed one are gone with it.
    int fd = lock_folder(leftover);
    if (fd < 0) continue;
    if (is_build) {
      remove_build(link, leftover);
    } else {
      remove_tree(leftover);
    }
    close_fd(fd);
  }
}

// The install's failure for the system's error `error` on a file operation in `folder`.
std::string install_failure(int error, const fs::path& folder) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return move_into_place_failed(disk_full(folder.string()));
    case EACCES:
    case EPERM:
    case EROFS: return move_into_place_failed(folder_not_writable(folder.string(), os_error_text(error)));
    case EWOULDBLOCK: return move_into_place_failed(kAnotherCopyUpdating);
    default: return move_into_place_failed(os_error_text(error));
  }
}

}  // namespace

PendingBuild::PendingBuild(PendingBuild&& other) noexcept { *this = std::move(other); }

std::vector<int> PendingBuild::folder_locks() const {
  std::vector<int> held;
  for (const int fd : {current_lock_fd_, fresh_lock_fd_, temp_lock_fd_})
    if (fd >= 0) held.push_back(fd);
  return held;
}

PendingBuild& PendingBuild::operator=(PendingBuild&& other) noexcept {
  if (this != &other) {
    drop();
    link_ = std::move(other.link_);
    current_ = std::move(other.current_);
    fresh_ = std::move(other.fresh_);
    temp_ = std::move(other.temp_);
    current_lock_fd_ = std::exchange(other.current_lock_fd_, -1);
    fresh_lock_fd_ = std::exchange(other.fresh_lock_fd_, -1);
    temp_lock_fd_ = std::exchange(other.temp_lock_fd_, -1);
    other.link_.clear();
    other.current_.clear();
    other.fresh_.clear();
    other.temp_.clear();
  }
  return *this;
}

PendingBuild::~PendingBuild() { drop(); }

void PendingBuild::drop() {
  if (!fresh_.empty()) {
    // Set aside into the temporary folder first, like every removal of a build.
    if (::rename(fresh_.c_str(), set_aside().c_str()) != 0) remove_tree(fresh_);
  }
  if (!temp_.empty()) remove_tree(temp_);
  close_fd(current_lock_fd_);
  close_fd(fresh_lock_fd_);
  close_fd(temp_lock_fd_);
  link_.clear();
  current_.clear();
  fresh_.clear();
  temp_.clear();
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
  // A build on trial keeps the previous build beside it until it has proven itself: a third build
  // waits for that.
  if (const std::optional<BuildOnTrial> trial = build_on_trial(link))
    return err(build_still_on_trial(build_folder_version(link, trial->build), version));

  const fs::path parent = link.parent_path();
  const fs::path kept = parent / *current;
  // The current build stays locked from here on, so no clean-up of another process (the new
  // build's own start among them) takes it; a lock that is held already is another copy's update.
  int kept_lock = lock_folder(kept);
  if (kept_lock < 0) return err(install_failure(errno, parent));
  int temp_lock = -1;
  int fresh_lock = -1;
  fs::path temp;
  const auto fail = [&](std::string text) -> Status {
    if (!temp.empty()) remove_tree(temp);
    close_fd(temp_lock);
    close_fd(kept_lock);
    close_fd(fresh_lock);
    return err(std::move(text));
  };
  remove_leftovers_beside(link);

  const std::string fresh_name = link.filename().string() + "-" + std::string(version);
  const fs::path fresh = parent / fresh_name;
  struct stat in_the_way {};
  if (::lstat(fresh.c_str(), &in_the_way) == 0) {
    // What the clean-up left there is held by another copy's update, or is not ours at all.
    // The install path leads to the offered build already: another copy's update is done.
    if (fresh_name == *current) return fail(move_into_place_failed(already_installed_by_another_copy(version)));
    int held = lock_folder(fresh);
    const int error = errno;
    close_fd(held);
    if (error == EWOULDBLOCK && looks_like_leftover_build(fresh, fresh_name, link, *current))
      return fail(move_into_place_failed(kAnotherCopyUpdating));
    return fail(move_into_place_failed(folder_in_the_way(fresh.string())));
  }

  std::string pattern = (parent / (update_folder_prefix(link) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(install_failure(errno, parent));
  temp = pattern;
  temp_lock = lock_folder(temp);
  if (temp_lock < 0) return fail(install_failure(errno, parent));
  if (::mkdir((temp / "new").c_str(), 0700) != 0) return fail(install_failure(errno, parent));
  int write_error = 0;
  auto unpacked = unpack_update_archive(archive, temp / "new", options.max_unpacked_bytes, &write_error);
  if (!unpacked.ok()) {
    if (write_error == ENOSPC || write_error == EDQUOT) return fail(install_failure(write_error, parent));
    return fail(unpacked.error());
  }
  struct stat program {};
  const fs::path executable = *unpacked / std::string(executable_name);
  if (::lstat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode))
    return fail(archive_without_app(executable_name));
  // A build that cannot be started must not take the place of one that can.
  if (::faccessat(AT_FDCWD, executable.c_str(), X_OK, AT_EACCESS) != 0)
    return fail(archive_app_not_executable(executable_name));
  // The new folder must be an install folder too, or the update after it would be refused.
  if (!is_install_folder(*unpacked)) return fail(archive_without_marker(kInstallFolderMarker));

  fresh_lock = lock_folder(*unpacked);
  if (fresh_lock < 0) return fail(install_failure(errno, parent));

  const BundleFileOps& ops = options.file_ops;
  if (const int error = ops.rename(*unpacked, fresh); error != 0) return fail(install_failure(error, parent));
  const auto fail_with_fresh = [&](int error) {
    remove_tree(fresh);
    return fail(install_failure(error, parent));
  };
  // The switch, prepared: a link to the new build, renamed over the install path in one step.
  const fs::path new_link = temp / "link";
  if (const int error = ops.make_link(fresh_name, new_link); error != 0) return fail_with_fresh(error);

  if (options.keep_pending != nullptr) {
    PendingBuild pending;
    pending.link_ = link;
    pending.current_ = kept;
    pending.fresh_ = fresh;
    pending.temp_ = temp;
    pending.current_lock_fd_ = kept_lock;
    pending.fresh_lock_fd_ = fresh_lock;
    pending.temp_lock_fd_ = temp_lock;
    *options.keep_pending = std::move(pending);
    return ok_status();
  }
  if (const int error = ops.rename(new_link, link); error != 0) return fail_with_fresh(error);
  // The link leads to the new build; the previous one goes, set aside into the temporary folder.
  if (::rename(kept.c_str(), (temp / "old").c_str()) != 0) remove_tree(kept);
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
