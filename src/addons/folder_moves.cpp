#include "addons/folder_moves.h"

#include <cstdio>
#include <mutex>

#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

namespace {

std::mutex rename_mutex;
RenameFn& current_rename() {
  static RenameFn rename = system_rename;
  return rename;
}

std::error_code do_rename(const fs::path& source, const fs::path& destination) {
  RenameFn rename;
  {
    std::lock_guard lock(rename_mutex);
    rename = current_rename();
  }
  return rename(source, destination);
}

Status from_error(const std::error_code& ec) {
  if (ec) return err(os_error_text(ec));
  return ok_status();
}

}  // namespace

std::error_code system_rename(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::rename(source, destination, ec);
  return ec;
}

ScopedRenameForTests::ScopedRenameForTests(RenameFn rename) {
  std::lock_guard lock(rename_mutex);
  previous_ = std::move(current_rename());
  current_rename() = std::move(rename);
}

ScopedRenameForTests::~ScopedRenameForTests() {
  std::lock_guard lock(rename_mutex);
  current_rename() = std::move(previous_);
}

Status remove_path(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      fs::remove(path, ec);  // the link goes, its target stays
    } else {
      fs::remove_all(path, ec);
    }
    return from_error(ec);
  }
  if (fs::exists(path, ec)) {
    fs::remove(path, ec);
    return from_error(ec);
  }
  return ok_status();  // nothing there, a dangling link, or a status that cannot be read
}

Status rename_path(const fs::path& source, const fs::path& destination) {
  return from_error(do_rename(source, destination));
}

Status move_path(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return err(os_error_text(ec));
  }
  if (!do_rename(source, destination)) return ok_status();
  // Another file system, or anything else the rename refused: copy, then drop the source.
  KM_TRY(copy_dir_all(source, destination));
  fs::remove_all(source, ec);
  return from_error(ec);
}

Status copy_file_over(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return err(os_error_text(ec));
  // copy_file keeps the permission bits only for a new file; an overwritten one gets them here.
  const fs::perms perms = fs::status(source, ec).permissions();
  if (ec) return err(os_error_text(ec));
  fs::permissions(destination, perms, fs::perm_options::replace, ec);
  return from_error(ec);
}

Status copy_dir_all(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return err(os_error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return err(os_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return err(os_error_text(ec));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return err(os_error_text(ec));
    const fs::path target = destination / it->path().filename();
    if (fs::is_directory(status)) {
      KM_TRY(copy_dir_all(it->path(), target));
    } else if (fs::is_regular_file(status)) {
      KM_TRY(copy_file_over(it->path(), target));
    }
  }
  if (ec) return err(os_error_text(ec));
  return ok_status();
}

void restore_folders(const std::vector<std::string>& names, const fs::path& from, const fs::path& to) {
  for (const std::string& name : names) {
    (void)remove_path(to / name);
    (void)move_path(from / name, to / name);
  }
}

}  // namespace km
