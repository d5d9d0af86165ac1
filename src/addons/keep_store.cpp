#include "addons/keep_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "core/files.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;
namespace texts = addons_texts;

namespace {

// While a kept folder is replaced, the copy it replaces (the copy being written is the moves' copy sibling).
fs::path old_sibling(const fs::path& path) { return hidden_sibling(path, ".km-old"); }

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}
bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

Status status_from(const std::error_code& ec) {
  if (ec) return err(os_error_text(ec));
  return ok_status();
}

// The time of change of a copy: a file's or link's own, a folder's newest file's.
fs::file_time_type changed_at(const fs::path& path) {
  const auto time_of = [](const fs::path& p) {
    struct stat status {};
    if (::lstat(p.c_str(), &status) != 0) return fs::file_time_type::min();
    return fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(status.st_mtim.tv_nsec));
  };
  if (!is_real_folder(path)) return time_of(path);
  fs::file_time_type newest = fs::file_time_type::min();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) newest = std::max(newest, time_of(it->path()));
  return newest;
}

// Whether two copies hold the same: equal bytes, the same link, or folders of equal files.
bool same_copy(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (is_link(a) || is_link(b)) return is_link(a) && is_link(b) && fs::read_symlink(a, ec) == fs::read_symlink(b, ec);
  if (is_real_folder(a) != is_real_folder(b)) return false;
  if (!is_real_folder(a)) {
    if (!fs::is_regular_file(b, ec)) return false;
    auto ours = read_file_bytes(a);
    auto theirs = read_file_bytes(b);
    return ours.ok() && theirs.ok() && *ours == *theirs;
  }
  std::vector<fs::path> left, right;
  for (fs::recursive_directory_iterator it(a, ec), end; !ec && it != end; it.increment(ec))
    left.push_back(it->path().lexically_relative(a));
  for (fs::recursive_directory_iterator it(b, ec), end; !ec && it != end; it.increment(ec))
    right.push_back(it->path().lexically_relative(b));
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  if (left != right) return false;
  for (const fs::path& relative : left)
    if (!is_real_folder(a / relative) && !same_copy(a / relative, b / relative)) return false;
  return true;
}

// A new file with the source's contents, permission bits and time of change.
Status copy_one_file(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
  if (files.write_failure) {
    if (const std::error_code failure = files.write_failure(destination)) return status_from(failure);
  }
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return status_from(ec);
  const fs::file_time_type changed = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(destination, changed, ec);
  if (files.flush_to_disk) {
    const int fd = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return ok_status();
}

// A copy of a file, a link or a folder tree at `destination`, which does not exist yet.
Status copy_whole(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
  std::error_code ec;
  if (is_link(source)) {
    fs::copy_symlink(source, destination, ec);
    return status_from(ec);
  }
  if (!is_real_folder(source)) return copy_one_file(source, destination, files);
  fs::create_directory(destination, ec);
  if (ec) return status_from(ec);
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status) || fs::is_regular_file(status) || fs::is_symlink(status)) {
      KM_TRY(copy_whole(it->path(), destination / it->path().filename(), files));
      files.step();
    }
  }
  return status_from(ec);
}

// Finishes or drops a write of `path` that a kill cut short. A kept folder is replaced in three
// renames (the old copy aside, the new one in, the old one removed): with the name empty and the
// old copy aside, the new copy was whole before the old one moved.
void settle_entry(const fs::path& path, const ModFileOps& files) {
  const fs::path fresh = copy_sibling(path);
  const fs::path old = old_sibling(path);
  if (!occupied(path) && occupied(old)) (void)rename_path(occupied(fresh) ? fresh : old, path, files);
  if (occupied(path)) {
    (void)remove_path(fresh);
    (void)remove_path(old);
  } else {
    (void)remove_path(fresh);  // a first write cut short: the copy it came from is still in place
  }
}

// `source` written whole at `destination`: beside it first, then renamed into place.
Status write_whole(const fs::path& source, const fs::path& destination, const ModFileOps& files) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return status_from(ec);
  settle_entry(destination, files);
  const fs::path fresh = copy_sibling(destination);
  KM_TRY(remove_path(fresh));
  if (Status copied = copy_whole(source, fresh, files); !copied.ok()) {
    (void)remove_path(fresh);
    return copied;
  }
  files.step();
  if (is_real_folder(destination)) {
    // A folder cannot be renamed over a folder: the old copy steps aside until the new one is in.
    const fs::path old = old_sibling(destination);
    if (Status aside = rename_path(destination, old, files); !aside.ok()) {
      (void)remove_path(fresh);
      return aside;
    }
    files.step();
    if (Status placed = rename_path(fresh, destination, files); !placed.ok()) {
      (void)rename_path(old, destination, files);
      (void)remove_path(fresh);
      return placed;
    }
    files.step();
    (void)remove_path(old);
  } else {
    // A file or link renames over a file or link; a folder replacing one takes its name once it is gone.
    if (is_real_folder(fresh) && occupied(destination)) KM_TRY(remove_path(destination));
    if (Status placed = rename_path(fresh, destination, files); !placed.ok()) {
      (void)remove_path(fresh);
      return placed;
    }
  }
  files.step();
  (void)sync_folder(destination.parent_path(), files);
  return ok_status();
}

// A copy the player can have made: a file, a link, or a folder for a keep path that names one.
bool holds_a_copy(const fs::path& path) {
  std::error_code ec;
  return is_link(path) || fs::is_regular_file(path, ec) || is_real_folder(path);
}

// The newest of the copies at `places` (the earlier place on a tie).
std::optional<fs::path> newest_of(const std::vector<fs::path>& places) {
  std::optional<fs::path> chosen;
  fs::file_time_type chosen_time = fs::file_time_type::min();
  for (const fs::path& place : places) {
    if (!holds_a_copy(place)) continue;
    const fs::file_time_type time = changed_at(place);
    if (!chosen || time > chosen_time) {
      chosen = place;
      chosen_time = time;
    }
  }
  return chosen;
}

std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (is_real_folder(it->path()) && it->path().filename().string().front() != '.') found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

bool names(const std::vector<KeepPath>& list, std::string_view path) {
  return std::any_of(list.begin(), list.end(), [&](const KeepPath& k) { return k.str() == path; });
}

// Where the player's copy of `path`, a keep path of `owner` the catalog names now, is.
std::optional<fs::path> players_copy_of(const AddonPaths& paths, const ModKeeps& owner, const KeepPath& path) {
  const fs::path store = keep_store_folder(paths.data_dir);
  std::vector<fs::path> exact;
  for (const fs::path& mod_folder : subfolders(store)) exact.push_back(mod_folder / path.str());
  if (auto found = newest_of(exact)) return found;
  // The same path below another first folder of the mod's own copies: the catalog renamed the
  // folder and kept the path below it. A path the catalog names now under that folder is another file.
  std::vector<fs::path> renamed;
  for (const fs::path& folder : subfolders(store / owner.id.str())) {
    const std::string first = folder.filename().string();
    if (first == path.first_folder()) continue;
    const std::string moved = first + std::string(path.below());
    if (path.below().empty() || names(owner.catalog, moved)) continue;
    renamed.push_back(store / owner.id.str() / moved);
  }
  if (auto found = newest_of(renamed)) return found;
  return newest_of(
      {backup_dir(paths.data_dir, owner.id) / path.str(), switched_off_dir(paths.data_dir, owner.id) / path.str()});
}

}  // namespace

fs::path keep_store_folder(const fs::path& data_dir) { return data_dir / "keep"; }

fs::path stored_copy(const fs::path& data_dir, const ModId& mod_id, const KeepPath& path) {
  return keep_store_folder(data_dir) / mod_id.str() / path.str();
}

Status save_players_copies(const AddonPaths& paths, const Neighbourhood& around,
                           const std::vector<std::string>& folders, const ModFileOps& files) {
  for (const ModKeeps& mod : around.keeps) {
    std::vector<KeepPath> keeps = mod.catalog;
    for (const KeepPath& path : mod.recorded)
      if (!names(keeps, path.str())) keeps.push_back(path);
    for (const KeepPath& path : keeps) {
      if (std::find(folders.begin(), folders.end(), path.first_folder()) == folders.end()) continue;
      const fs::path mine = paths.addons_dir / path.str();
      if (!holds_a_copy(mine)) continue;
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(mine, ec))) {
        // Read first: a file the player cannot read stops the operation with its own words.
        const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return err(texts::keep_file_unreadable(path.str(), path_display(mine), last_os_error_text()));
        ::close(fd);
      }
      const fs::path stored = stored_copy(paths.data_dir, mod.id, path);
      settle_entry(stored, files);
      if (same_copy(mine, stored)) continue;
      if (Status written = write_whole(mine, stored, files); !written.ok())
        return err(texts::keep_file_not_saved(path.str(), written.error()));
    }
  }
  return ok_status();
}

std::vector<std::pair<KeepPath, fs::path>> players_copies_for(const AddonPaths& paths, const Neighbourhood& around,
                                                              const std::vector<std::string>& folders) {
  std::vector<std::pair<KeepPath, fs::path>> copies;
  for (const ModKeeps& mod : around.keeps) {
    // The operation's own mod brings the version the catalog describes; another mod's installed
    // version keeps what its record names as well.
    std::vector<KeepPath> keeps = mod.catalog;
    if (&mod != &around.keeps.front())
      for (const KeepPath& path : mod.recorded)
        if (!names(keeps, path.str())) keeps.push_back(path);
    for (const KeepPath& path : keeps) {
      if (std::find(folders.begin(), folders.end(), path.first_folder()) == folders.end()) continue;
      if (std::any_of(copies.begin(), copies.end(), [&](const auto& c) { return c.first == path; })) continue;
      if (std::optional<fs::path> copy = players_copy_of(paths, mod, path)) copies.emplace_back(path, *copy);
    }
  }
  return copies;
}

Status put_copy(const fs::path& copy, const fs::path& target, const ModFileOps& files) {
  if (!holds_a_copy(copy)) return ok_status();  // a store write settled since, or nothing to put
  return write_whole(copy, target, files);
}

void settle_keep_store(const fs::path& data_dir, const ModFileOps& files) {
  std::vector<fs::path> interrupted;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(keep_store_folder(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view suffix : {std::string_view(".km-copy"), std::string_view(".km-old")}) {
      if (name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix)) {
        interrupted.push_back(it->path().parent_path() / name.substr(1, name.size() - 1 - suffix.size()));
        it.disable_recursion_pending();
      }
    }
  }
  for (const fs::path& path : interrupted) settle_entry(path, files);
}

}  // namespace km
