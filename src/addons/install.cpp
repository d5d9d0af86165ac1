#include "addons/install.h"

#include <algorithm>
#include <system_error>

#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "addons/folder_moves.h"
#include "addons/mod_folders.h"
#include "catalog/catalog.h"
#include "addons/toc.h"
#include "addons/zip_extract.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;
namespace texts = addons_texts;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Status make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(os_error_text(ec));
  return ok_status();
}

// Names the folder that could not move, with the error of the move.
using MoveFailureText = std::string (*)(std::string_view folder, std::string_view error);

// Moves each named folder out of AddOns into `temp`, adding it to `moved`. When one cannot move,
// every folder `moved` lists (also those an earlier call set aside) goes back to AddOns first.
Status set_aside_folders(const std::vector<std::string>& folders, const fs::path& addons_dir, const fs::path& temp,
                         std::vector<std::string>& moved, MoveFailureText failure_text) {
  for (const std::string& folder : folders) {
    auto status = move_path(addons_dir / folder, temp / folder);
    if (!status.ok()) {
      restore_folders(moved, temp, addons_dir);
      return err(failure_text(folder, status.error()));
    }
    moved.push_back(folder);
  }
  return ok_status();
}

// Removes the staging folder when the run ends, however it ends.
struct StagingCleanup {
  fs::path folder;
  ~StagingCleanup() { (void)remove_path(folder); }
};

}  // namespace

std::optional<fs::path> staging_dir(const fs::path& data_dir, std::string_view mod_id) {
  if (!is_plain_name(mod_id)) return std::nullopt;
  return data_dir / "staging" / std::string(mod_id);
}

Result<InstallOutcome> install_from_zip(const AddonPaths& paths, const CatalogMod& mod, std::string_view zip_bytes,
                                        std::string_view expected_sha256, const std::vector<std::string>& skip_list) {
  KM_TRY(verify_sha256(zip_bytes, expected_sha256));

  const auto staging = staging_dir(paths.data_dir, mod.id);
  if (!staging) return err(texts::not_plain_mod_id(mod.id));
  KM_TRY(remove_path(*staging));
  KM_TRY(make_folders(*staging));
  StagingCleanup cleanup{*staging};

  const std::string main_folder = main_folder_of(mod);
  KM_ASSIGN(std::vector<std::string> extracted, extract_mod_zip(zip_bytes, *staging, mod.folders));

  std::vector<std::string> new_folders;
  for (const std::string& name : extracted)
    if (name == main_folder || !contains(skip_list, name)) new_folders.push_back(name);  // already in byte order
  if (!main_folder.empty() && !contains(new_folders, main_folder)) return err(texts::zip_lacks_main_folder(main_folder));

  // The user's own copies of the keep files replace the zip's.
  for (const std::string& keep : mod.keep) {
    if (!is_safe_keep_path(keep)) continue;
    if (!is_file(paths.addons_dir / keep) || !contains(new_folders, first_part(keep))) continue;
    const fs::path staged = *staging / keep;
    KM_TRY(make_folders(staged.parent_path()));
    KM_TRY(copy_file_over(paths.addons_dir / keep, staged));
  }

  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);

  bool toc_changed = false;
  for (const std::string& folder : new_folders) {
    if (!is_folder(paths.addons_dir / folder)) {
      toc_changed = true;
      continue;
    }
    if (read_toc_text(paths.addons_dir / folder) != read_toc_text(*staging / folder)) toc_changed = true;
  }

  KM_TRY(make_folders(paths.addons_dir));
  KM_ASSIGN(const fs::path temp, prepare_backup_temp_dir(paths.data_dir, mod.id));

  std::vector<std::string> moved;
  const std::vector<std::string> set_aside =
      folders_to_set_aside(resolve_mod_folders(paths, mod), new_folders, skip_list, mod);
  KM_TRY(set_aside_folders(set_aside, paths.addons_dir, temp, moved, texts::could_not_set_aside));
  std::vector<std::string> replaced;  // the copies in AddOns that the new folders take the place of
  for (const std::string& folder : new_folders)
    if (is_folder(paths.addons_dir / folder)) replaced.push_back(folder);
  KM_TRY(set_aside_folders(replaced, paths.addons_dir, temp, moved, texts::could_not_set_aside));

  std::vector<std::string> moved_in;
  for (const std::string& folder : new_folders) {
    auto status = move_path(*staging / folder, paths.addons_dir / folder);
    if (!status.ok()) {
      for (const std::string& done : moved_in) (void)remove_path(paths.addons_dir / done);
      restore_folders(moved, temp, paths.addons_dir);
      return err(texts::could_not_install(folder, status.error()));
    }
    moved_in.push_back(folder);
  }

  if (moved.empty()) {
    (void)remove_path(temp);  // a first install keeps any backup an uninstall left
  } else {
    KM_TRY(write_backup_meta(temp, BackupMeta{old_version, moved, false}));
    KM_TRY(move_into_backup(paths.data_dir, mod.id, temp));
  }

  const bool created_seed_folder = write_seed_files(paths.addons_dir, mod);

  InstallOutcome outcome;
  outcome.old_version = old_version;
  outcome.new_version = installed_version(paths.addons_dir, mod);
  outcome.restart_needed = toc_changed || !set_aside.empty() || created_seed_folder;
  outcome.folders = new_folders;
  return outcome;
}

Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod) {
  const auto backup = backup_dir(paths.data_dir, mod.id);
  if (!backup) return err(texts::not_plain_mod_id(mod.id));
  const std::optional<BackupMeta> meta = read_backup_meta(paths.data_dir, mod.id);
  if (!meta) return err(texts::no_earlier_version(mod.name));

  std::vector<std::string> restore_list;
  for (const std::string& name : meta->folders) {
    const bool of_this_mod = std::any_of(mod.folders.begin(), mod.folders.end(),
                                         [&](const std::string& entry) { return matches_folder_pattern(entry, name); });
    if (of_this_mod && is_folder(*backup / name)) restore_list.push_back(name);
  }
  if (restore_list.empty()) return err(std::string(texts::kBackupEmpty));

  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);
  const std::vector<std::string> current = resolve_mod_folders(paths, mod);

  bool restart_needed = std::any_of(current.begin(), current.end(),
                                    [&](const std::string& folder) { return !contains(restore_list, folder); });
  if (!restart_needed) {
    for (const std::string& folder : restore_list) {
      if (read_toc_text(paths.addons_dir / folder) != read_toc_text(*backup / folder)) {
        restart_needed = true;
        break;
      }
    }
  }

  KM_ASSIGN(const fs::path temp, prepare_backup_temp_dir(paths.data_dir, mod.id));

  std::vector<std::string> moved;
  KM_TRY(set_aside_folders(current, paths.addons_dir, temp, moved, texts::could_not_set_aside));

  std::vector<std::string> restored;
  for (const std::string& folder : restore_list) {
    auto status = move_path(*backup / folder, paths.addons_dir / folder);
    if (!status.ok()) {
      restore_folders(restored, paths.addons_dir, *backup);
      restore_folders(moved, temp, paths.addons_dir);
      return err(texts::could_not_restore(folder, status.error()));
    }
    restored.push_back(folder);
  }

  // The user's newest keep files follow into the restored version, where their folder exists.
  for (const std::string& keep : mod.keep) {
    if (!is_safe_keep_path(keep)) continue;
    const fs::path target = paths.addons_dir / keep;
    if (is_file(temp / keep) && is_folder(target.parent_path())) (void)copy_file_over(temp / keep, target);
  }

  if (!moved.empty()) {
    KM_TRY(write_backup_meta(temp, BackupMeta{old_version, moved, false}));
    KM_TRY(move_into_backup(paths.data_dir, mod.id, temp));
  } else {
    (void)remove_path(temp);
    (void)remove_path(*backup);
  }

  InstallOutcome outcome;
  outcome.old_version = old_version;
  outcome.new_version = installed_version(paths.addons_dir, mod);
  outcome.restart_needed = restart_needed;
  outcome.folders = restored;
  return outcome;
}

Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod) {
  if (!is_plain_name(mod.id)) return err(texts::not_plain_mod_id(mod.id));
  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);
  const std::vector<std::string> current = resolve_mod_folders(paths, mod);
  if (current.empty()) return err(texts::not_installed(mod.name));

  KM_ASSIGN(const fs::path temp, prepare_backup_temp_dir(paths.data_dir, mod.id));
  std::vector<std::string> moved;
  KM_TRY(set_aside_folders(current, paths.addons_dir, temp, moved, texts::could_not_remove));
  KM_TRY(write_backup_meta(temp, BackupMeta{old_version, moved, true}));
  KM_TRY(move_into_backup(paths.data_dir, mod.id, temp));

  InstallOutcome outcome;
  outcome.old_version = old_version;
  outcome.restart_needed = true;
  outcome.folders = moved;
  return outcome;
}

}  // namespace km
