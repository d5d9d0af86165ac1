#include "addons/folder_moves.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/files.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

namespace {

Status from_error(const std::error_code& ec) {
  if (ec) return err(os_error_text(ec));
  return ok_status();
}

// A new file with the source's contents, permission bits and time of change: which copy of a
// user's keep file is the newest is told by that time, so a copy never makes an old file new.
Status copy_new_file(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::none, ec);
  if (ec) return from_error(ec);
  const fs::file_time_type changed = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(destination, changed, ec);
  return ok_status();  // a time that cannot be kept is no reason to fail the copy
}

}  // namespace

bool occupied(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

const ModFileOps& shipped_file_ops() {
  static const ModFileOps shipped;
  return shipped;
}

fs::path hidden_sibling(const fs::path& path, std::string_view suffix) {
  return path.parent_path() / ("." + path.filename().string() + std::string(suffix));
}

fs::path copy_sibling(const fs::path& destination) { return hidden_sibling(destination, ".km-copy"); }
fs::path moved_sibling(const fs::path& source) { return hidden_sibling(source, ".km-moved"); }

Status remove_path(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return ok_status();  // nothing there, or a status that cannot be read
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);  // a file, or a link (also one that leads nowhere): the link goes, its target stays
  }
  return from_error(ec);
}

Status rename_path(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
  return from_error(files.rename(source, destination));
}

bool settle_move(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
  const fs::path copy = copy_sibling(destination);
  const fs::path moved = moved_sibling(source);
  if (occupied(moved)) {
    // The copy was complete when the source was renamed away: put it in place, then drop the source.
    if (!occupied(destination) && occupied(copy)) (void)rename_path(copy, destination, files);
    if (occupied(destination)) {
      (void)remove_path(moved);
      return !occupied(source);
    }
    (void)rename_path(moved, source, files);  // no copy to be found: the source comes back
  }
  if (occupied(copy)) (void)remove_path(copy);  // a copy cut short; the source is whole
  return !occupied(source) && occupied(destination);
}

Status move_path(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
  std::error_code ec;
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return err(os_error_text(ec));
  }
  if (settle_move(source, destination, files)) return ok_status();
  if (!files.rename(source, destination)) return ok_status();

  // Another file system, or anything else the rename refused: copy beside the destination, and
  // let the copy take the destination's name only once it is whole.
  const fs::path copy = copy_sibling(destination);
  const fs::path moved = moved_sibling(source);
  if (Status copied = copy_dir_all(source, copy, files); !copied.ok()) {
    (void)remove_path(copy);
    return copied;
  }
  files.step();
  if (Status aside = rename_path(source, moved, files); !aside.ok()) {
    (void)remove_path(copy);
    return aside;
  }
  files.step();
  if (Status placed = rename_path(copy, destination, files); !placed.ok()) {
    (void)rename_path(moved, source, files);
    (void)remove_path(copy);
    return placed;
  }
  files.step();
  (void)remove_path(moved);  // the move is complete; a source that will not go stays hidden
  return ok_status();
}

bool settle_stage(const fs::path& destination) {
  (void)remove_path(copy_sibling(destination));
  return occupied(destination);
}

namespace {

// Stage, or (`may_rename` false) copy: the tree at the destination, through a hidden sibling.
Status bring_tree(const fs::path& source, const fs::path& destination, bool may_rename, const ModFileOps& files) {
  std::error_code ec;
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return err(os_error_text(ec));
  }
  if (settle_stage(destination)) return ok_status();
  if (may_rename && !files.rename(source, destination)) return ok_status();
  const fs::path copy = copy_sibling(destination);
  if (Status copied = copy_dir_all(source, copy, files); !copied.ok()) {
    (void)remove_path(copy);
    return copied;
  }
  files.step();
  if (Status placed = rename_path(copy, destination, files); !placed.ok()) {
    (void)remove_path(copy);
    return placed;
  }
  return ok_status();
}

}  // namespace

Status stage_path(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
  return bring_tree(source, destination, true, files);
}

Status copy_tree(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
  return bring_tree(source, destination, false, files);
}

Status copy_file_over(const fs::path& source, const fs::path& destination) {
  const fs::path copy = copy_sibling(destination);
  (void)remove_path(copy);
  if (Status copied = copy_new_file(source, copy); !copied.ok()) {
    (void)remove_path(copy);
    return copied;
  }
  std::error_code ec;
  fs::rename(copy, destination, ec);
  if (ec) {
    (void)remove_path(copy);
    return err(os_error_text(ec));
  }
  return ok_status();
}

Status copy_dir_all(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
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
      KM_TRY(copy_dir_all(it->path(), target, files));
    } else if (fs::is_regular_file(status)) {
      KM_TRY(copy_new_file(it->path(), target));
      files.step();
    }
  }
  if (ec) return err(os_error_text(ec));
  return ok_status();
}

Status sync_folder(const fs::path& folder, const ModFileOps& files) {
  if (!files.flush_to_disk) return ok_status();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error_text());
  ::fsync(fd);
  ::close(fd);
  return ok_status();
}

void restore_folders(const std::vector<std::string>& names, const fs::path& from, const fs::path& to,
                     const ModFileOps& files) {
  for (const std::string& name : names) {
    (void)remove_path(to / name);
    (void)move_path(from / name, to / name, files);
  }
}

}  // namespace km
