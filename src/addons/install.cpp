#include "addons/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>

#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "addons/folder_moves.h"
#include "addons/mod_folders.h"
#include "addons/mod_locks.h"
#include "addons/operation_record.h"
#include "addons/toc.h"
#include "archive/read_ahead.h"
#include "archive/zip_extract.h"
#include "catalog/catalog.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/side_thread.h"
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

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The installed folders of the mod among the names this run holds the locks of.
std::vector<std::string> locked_only(const std::vector<std::string>& folders, const std::vector<std::string>& locked) {
  std::vector<std::string> kept;
  for (const std::string& folder : folders)
    if (contains(locked, folder)) kept.push_back(folder);
  return kept;
}

// An operation left unfinished on this mod (a failure after its commit, or a kill that the start
// could not mend) is carried to its end before anything else touches the mod's folders.
Status finish_earlier_operations(const fs::path& data_dir, std::string_view mod_id, const ModFileOps& files) {
  const std::vector<std::string> problems = recover_file_operations(data_dir, mod_id, files);
  if (!problems.empty()) return err(texts::operation_pending(problems.front()));
  return ok_status();
}

// Clears the work folder beside AddOns before an operation. A finished operation leaves none,
// unless it had to keep a user's keep file there that could go nowhere else (and said so): such a
// folder is renamed aside under a name that no operation clears, never deleted.
Status clear_work_dir(const fs::path& work, std::string_view mod_id, const ModFileOps& files) {
  std::error_code ec;
  bool holds_file = false;
  for (fs::recursive_directory_iterator it(work, ec), end; !ec && it != end && !holds_file; it.increment(ec))
    holds_file = it->is_regular_file(ec);
  if (!holds_file) return remove_path(work);
  return rename_path(work, unique_place_in(work.parent_path(), ".kelvors-mods-kept-" + std::string(mod_id)), files);
}

// The folders of the mod's backup that hold one of the user's keep files and that nothing else
// keeps a copy of: the operation about to replace that backup neither installs them (`installed`)
// nor moves them into the new backup (`moved`), and AddOns has no folder of that name. They go
// into the new backup, so that replacing a backup never deletes a keep file of the user's.
std::vector<std::string> keep_folders_to_carry_forward(const AddonPaths& paths, const CatalogMod& mod,
                                                       const fs::path& backup,
                                                       const std::vector<std::string>& installed,
                                                       const std::vector<std::string>& moved) {
  std::vector<std::string> carried;
  for (const std::string& keep : mod.keep) {
    if (!is_safe_keep_path(keep)) continue;
    const std::string folder(first_part(keep));
    if (folder.empty() || contains(carried, folder) || contains(installed, folder) || contains(moved, folder)) continue;
    if (is_folder(paths.addons_dir / folder) || !(is_file(backup / keep) || is_folder(backup / keep))) continue;
    carried.push_back(folder);
  }
  return carried;
}

// The keep files an operation had to keep outside AddOns and the backups, with their places, for its answer.
std::vector<std::pair<std::string, std::string>> kept_places(const RecordedOperation& operation) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const RecordedOperation::KeptAside& file : operation.kept_aside())
    kept.emplace_back(file.keep, path_display(file.place));
  return kept;
}

// The folders the mod's record says its installed release put into AddOns; none without a record.
std::vector<std::string> recorded_folders(const fs::path& data_dir, const ModId& mod_id) {
  std::optional<InstalledRecord> record = read_installed_record(data_dir, mod_id);
  return record ? std::move(record->folders) : std::vector<std::string>{};
}

// `a` followed by the names of `b` it lacks.
std::vector<std::string> united(std::vector<std::string> a, const std::vector<std::string>& b) {
  for (const std::string& name : b)
    if (!contains(a, name)) a.push_back(name);
  return a;
}

// The steps that keep the mod's record true through an operation: before anything moves, the
// record names both the folders it had and those the operation brings (so that whatever a kill
// or a full disk leaves, no folder of the mod in AddOns goes unnamed); after the commit, exactly
// the folders now installed (passed over when it cannot be written: the wider record stays).
FileStep record_before(const fs::path& data_dir, const ModId& mod_id, const std::vector<std::string>& before,
                       const std::vector<std::string>& after) {
  return FileStep::write_file(installed_record_path(data_dir, mod_id),
                              installed_record_to_text({united(before, after)}));
}
FileStep record_after(const fs::path& data_dir, const ModId& mod_id, const std::vector<std::string>& after) {
  return FileStep::write_file(installed_record_path(data_dir, mod_id), installed_record_to_text({after})).as_optional();
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Of the places that may hold the user's own copy of a keep path, the one to install: the first
// (AddOns, where the user plays) when it has one; else, of the others, the newest file (by its
// time of change, the earlier place on a tie: a rollback or a switch leaves older copies behind),
// or the first folder. None when no place has one.
std::optional<fs::path> players_copy(const std::vector<fs::path>& places) {
  std::optional<fs::path> chosen;
  std::optional<fs::file_time_type> chosen_time;
  for (const fs::path& place : places) {
    std::error_code ec;
    const bool link = fs::is_symlink(fs::symlink_status(place, ec));
    if (is_folder(place) && !link) {
      if (!chosen) return place;
      continue;
    }
    // A file, or a link (to a file, or dangling): the link is what the user made.
    if (!is_file(place) && !link) continue;
    if (place == places.front()) return place;
    fs::file_time_type changed = fs::file_time_type::min();
    struct stat status {};
    if (::lstat(place.c_str(), &status) == 0)
      changed = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec) +
                                                    std::chrono::nanoseconds(status.st_mtim.tv_nsec));
    if (!chosen || changed > *chosen_time) {
      chosen = place;
      chosen_time = changed;
    }
  }
  return chosen;
}

// The user's copy of a keep path put over the release's own in staging: a file copied (a link
// stays a link), a folder copied whole in place of the release's folder of that name.
Status stage_players_copy(std::string_view keep, const fs::path& mine, const fs::path& staged,
                          const ModFileOps& files) {
  KM_TRY(make_folders(staged.parent_path()));
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(mine, ec))) {
    KM_TRY(remove_path(staged));
    fs::copy_symlink(mine, staged, ec);
    if (ec) return err(os_error_text(ec));
    return ok_status();
  }
  if (is_folder(mine)) {
    KM_TRY(remove_path(staged));
    return copy_dir_all(mine, staged, files);
  }
  // Read first: a file the user cannot read stops the install with its own words, before any change.
  const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(texts::keep_file_unreadable(keep, path_display(mine), last_os_error_text()));
  ::close(fd);
  return copy_file_over(mine, staged);
}

// Removes the staging folder when the run ends, however it ends.
struct StagingCleanup {
  fs::path folder;
  ~StagingCleanup() { (void)remove_path(folder); }
};

// Checks the zip's entries on a thread of its own, to run beside the checksum: the checks only
// read. Without a thread to be had they run when their answer is asked for.
std::future<CheckedZip> check_beside(std::string_view zip_bytes, const std::vector<std::string>& folders) {
  auto check = [zip_bytes, folder_list = std::optional<std::vector<std::string>>(folders)] {
    return check_mod_zip(zip_bytes, folder_list);
  };
  return start_side_thread(std::move(check), WithoutThread::run_when_asked);
}

}  // namespace

Result<ModId> checked_mod_id(std::string_view id) {
  std::optional<ModId> mod_id = ModId::parse(id);
  if (!mod_id) return err(texts::not_plain_mod_id(id));
  return std::move(*mod_id);
}

fs::path staging_dir(const fs::path& data_dir, const ModId& mod_id) { return data_dir / "staging" / mod_id.str(); }

fs::path switched_off_dir(const fs::path& data_dir, const ModId& mod_id) {
  return data_dir / "optional-off" / mod_id.str();
}

fs::path work_dir(const fs::path& addons_dir, const ModId& mod_id) {
  return addons_dir.parent_path() / (".kelvors-mods-work-" + mod_id.str());
}

namespace {

// The folders of the unpacked release that the install brings into AddOns: all of them but the
// optional parts the user switched off (the main folder always comes), in byte order.
Result<std::vector<std::string>> unpack_into_staging(std::future<CheckedZip> checked, const fs::path& staging,
                                                     const CatalogMod& mod, const std::vector<std::string>& skip_list) {
  const std::string main_folder = main_folder_of(mod);
  KM_ASSIGN(std::vector<std::string> extracted, unpack_checked_zip(checked.get(), staging));

  std::vector<std::string> new_folders;
  for (const std::string& name : extracted)
    if (name == main_folder || !contains(skip_list, name)) new_folders.push_back(name);  // already in byte order
  if (!main_folder.empty() && !contains(new_folders, main_folder))
    return err(texts::zip_lacks_main_folder(main_folder));
  return new_folders;
}

// The user's own copies of the keep files replace the zip's: the one in AddOns, else (its folder
// went with an uninstall, or with a rollback to a version without it) the one in the backup,
// which this install may be about to replace, else the one in the copy of a part the user
// switched off, which a later switch-off would replace.
Status stage_keep_files(const AddonPaths& paths, const CatalogMod& mod, const ModId& id,
                        const std::vector<std::string>& new_folders, const fs::path& staging, const ModFileOps& files) {
  const fs::path backup = backup_dir(paths.data_dir, id);
  const fs::path switched_off = switched_off_dir(paths.data_dir, id);
  // Of these the newest copy is the user's: a rollback or a switch leaves older ones behind.
  for (const std::string& keep : mod.keep) {
    if (!is_safe_keep_path(keep) || !contains(new_folders, first_part(keep))) continue;
    const std::optional<fs::path> mine = players_copy({paths.addons_dir / keep, backup / keep, switched_off / keep});
    if (!mine) continue;
    KM_TRY(stage_players_copy(keep, *mine, staging / keep, files));
  }
  return ok_status();
}

// True when a new folder is not in AddOns yet or its TOC file differs from the one installed:
// the game reads TOC files at its start only.
bool toc_changes(const fs::path& addons_dir, const std::vector<std::string>& new_folders, const fs::path& staging) {
  bool toc_changed = false;
  for (const std::string& folder : new_folders) {
    if (!is_folder(addons_dir / folder)) {
      toc_changed = true;
      continue;
    }
    if (read_toc_text(addons_dir / folder) != read_toc_text(staging / folder)) toc_changed = true;
  }
  return toc_changed;
}

// The folders an install moves: those it brings, those it takes out of AddOns and those of the
// old backup it carries into the new one.
struct InstallFolders {
  std::vector<std::string> brought;          // into AddOns, from staging
  std::vector<std::string> installed;        // the mod's folders in AddOns now
  std::vector<std::string> set_aside;        // out of AddOns with nothing in their place
  std::vector<std::string> moved;            // out of AddOns into the new backup: set aside, then replaced
  std::vector<std::string> carried_forward;  // from the old backup into the new one
};

InstallFolders install_folders(const AddonPaths& paths, const CatalogMod& mod, const fs::path& backup,
                               std::vector<std::string> new_folders, const std::vector<std::string>& skip_list,
                               const std::vector<std::string>& recorded, const std::vector<std::string>& locked) {
  InstallFolders folders;
  folders.brought = std::move(new_folders);
  folders.installed = locked_only(owned_mod_folders(paths, mod, recorded), locked);
  folders.set_aside = folders_to_set_aside(folders.installed, folders.brought, skip_list, mod);
  // A folder the installed release put there and the new one no longer ships (renamed, merged,
  // dropped) leaves with it: the game would load it beside the new version.
  for (const std::string& folder : folders.installed)
    if (contains(recorded, folder) && !contains(folders.brought, folder) && !contains(folders.set_aside, folder))
      folders.set_aside.push_back(folder);
  std::vector<std::string> replaced;  // the copies in AddOns that the new folders take the place of
  for (const std::string& folder : folders.brought)
    if (is_folder(paths.addons_dir / folder)) replaced.push_back(folder);
  folders.moved = joined(folders.set_aside, replaced);
  if (!folders.moved.empty())
    folders.carried_forward = keep_folders_to_carry_forward(paths, mod, backup, folders.brought, folders.moved);
  return folders;
}

// Where an install's folders pass through.
struct InstallPlaces {
  fs::path staging;  // the unpacked release, in the data folder
  fs::path work;     // beside AddOns
  fs::path temp;     // the new backup being collected
  fs::path backup;   // the mod's backup
};

// Where the ranges of an install's steps that move one folder each begin, and its commit.
struct InstallStepRanges {
  size_t first_stage = 0;  // the new folders brought beside AddOns
  size_t first_aside = 0;  // the folders moved out of AddOns
  size_t first_in = 0;     // the new folders moved into AddOns, up to the commit
  size_t commit = 0;
};

struct InstallPlan {
  OperationRecord record;
  InstallStepRanges ranges;
};

// The new folders come into the work folder beside AddOns first (a copy when the data folder is
// on another file system), so the swap itself is renames inside the game's file system. Only
// after it do the replaced folders go to the data folder's backups. The backup record is written
// before anything moves: a full disk stops the install there, with AddOns untouched.
InstallPlan install_plan(const AddonPaths& paths, const CatalogMod& mod, const ModId& id, const InstallPlaces& at,
                         const InstallFolders& folders, const std::vector<std::string>& recorded,
                         const std::optional<std::string>& old_version) {
  InstallPlan plan{OperationRecord{id.str(), "install", {}, 0, 0, {at.work, at.staging, at.temp}}};
  std::vector<FileStep>& steps = plan.record.steps;
  if (!folders.moved.empty())
    steps.push_back(FileStep::write_file(
        at.temp / "meta.json",
        backup_meta_to_text({old_version, joined(folders.moved, folders.carried_forward), false})));
  steps.push_back(record_before(paths.data_dir, id, locked_only(folders.installed, recorded), folders.brought));
  plan.ranges.first_stage = steps.size();
  for (const std::string& folder : folders.brought)
    steps.push_back(FileStep::stage(at.staging / folder, at.work / "new" / folder));
  plan.ranges.first_aside = steps.size();
  for (const std::string& folder : folders.moved)
    steps.push_back(FileStep::move(paths.addons_dir / folder, at.work / "old" / folder));
  plan.ranges.first_in = steps.size();
  for (const std::string& folder : folders.brought)
    steps.push_back(FileStep::move(at.work / "new" / folder, paths.addons_dir / folder));
  plan.record.commit = plan.ranges.commit = steps.size();
  steps.push_back(record_after(paths.data_dir, id, folders.brought));
  for (const auto& [key, contents] : seed_files_of(mod))
    steps.push_back(FileStep::write_seed(paths.addons_dir / key, contents));
  // The user's keep files in the folders set aside go nowhere but into the new backup. These steps
  // find no folder to carry them into (their folder left AddOns), but should the new backup be
  // given up, they tell where those files are, so that they are kept rather than cleaned up.
  for (const std::string& keep : mod.keep) {
    if (is_safe_keep_path(keep) && contains(folders.set_aside, first_part(keep)))
      steps.push_back(FileStep::copy_file(at.work / "old" / keep, paths.addons_dir / keep));
  }
  if (!folders.moved.empty()) {
    for (const std::string& folder : folders.moved)
      steps.push_back(FileStep::stage(at.work / "old" / folder, at.temp / folder).as_backup());
    // Renames inside the backups folder; a new backup given up puts them back.
    for (const std::string& folder : folders.carried_forward)
      steps.push_back(FileStep::move(at.backup / folder, at.temp / folder).as_backup());
    for (FileStep& step : backup_swap_steps(paths.data_dir, id, at.temp)) steps.push_back(std::move(step));
  }
  return plan;
}

// What the player is told of a failed step: the folder it was moving, when it moved one before
// the commit.
std::string install_failure_text(const RecordedOperation::Failure& failure, const InstallStepRanges& ranges,
                                 const InstallFolders& folders) {
  const size_t step = failure.step;
  if (step >= ranges.first_stage && step < ranges.first_aside)
    return texts::could_not_install(folders.brought[step - ranges.first_stage], failure.error);
  if (step >= ranges.first_aside && step < ranges.first_in)
    return texts::could_not_set_aside(folders.moved[step - ranges.first_aside], failure.error);
  if (step >= ranges.first_in && step < ranges.commit)
    return texts::could_not_install(folders.brought[step - ranges.first_in], failure.error);
  return failure.error;
}

// Everything after the checksum. `checked`: the zip's checks, running beside; what they find is
// answered after the staging folder is prepared, in its own place.
Result<InstallOutcome> install_checked_zip(const AddonPaths& paths, const CatalogMod& mod,
                                           std::future<CheckedZip> checked, const std::vector<std::string>& skip_list,
                                           const ModFileOps& files) {
  KM_ASSIGN(const ModId id, checked_mod_id(mod.id));
  const fs::path staging = staging_dir(paths.data_dir, id);
  KM_TRY(finish_earlier_operations(paths.data_dir, id, files));
  KM_TRY(remove_path(staging));
  KM_TRY(make_folders(staging));
  StagingCleanup cleanup{staging};
  KM_ASSIGN(std::vector<std::string> new_folders, unpack_into_staging(std::move(checked), staging, mod, skip_list));

  KM_TRY(make_folders(paths.addons_dir));
  KM_ASSIGN(const fs::path temp, clear_backup_temp_dir(paths.data_dir, id, files));
  const fs::path work = work_dir(paths.addons_dir, id);
  KM_TRY(clear_work_dir(work, id, files));

  // Another mod may ship one of these folders and change it until the locks are held: everything
  // read from the installed folders (the keep files, the old version, the TOC files) is read
  // after them, so the backup's record and the answer name what the moved folders hold.
  const std::vector<std::string> recorded = recorded_folders(paths.data_dir, id);
  const std::vector<std::string> locked = joined(new_folders, owned_mod_folders(paths, mod, recorded));
  const FolderLocks folder_locks = lock_addon_folders(locked);

  KM_TRY(stage_keep_files(paths, mod, id, new_folders, staging, files));
  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);
  const bool toc_changed = toc_changes(paths.addons_dir, new_folders, staging);

  const fs::path backup = backup_dir(paths.data_dir, id);
  const InstallFolders folders =
      install_folders(paths, mod, backup, std::move(new_folders), skip_list, recorded, locked);
  InstallPlan plan = install_plan(paths, mod, id, {staging, work, temp, backup}, folders, recorded, old_version);
  KM_ASSIGN(RecordedOperation operation, RecordedOperation::start(paths.data_dir, std::move(plan.record), files));
  if (auto failure = operation.run()) return err(install_failure_text(*failure, plan.ranges, folders));
  if (operation.backup_lost())
    return err(
        texts::with_keep_files_kept(texts::backup_lost_on_install(*operation.backup_lost()), kept_places(operation)));
  const bool created_seed_folder = operation.created_folder();

  InstallOutcome outcome;
  outcome.old_version = old_version;
  outcome.new_version = installed_version(paths.addons_dir, mod);
  outcome.restart_needed = toc_changed || !folders.set_aside.empty() || created_seed_folder;
  outcome.folders = folders.brought;
  return outcome;
}
}  // namespace

Result<InstallOutcome> install_from_zip(const AddonPaths& paths, const CatalogMod& mod, std::string_view zip_bytes,
                                        std::string_view expected_sha256, const std::vector<std::string>& skip_list,
                                        const ModFileOps& files) {
  std::future<CheckedZip> checked = check_beside(zip_bytes, mod.folders);
  {
    const ReadAhead read_ahead(zip_bytes);
    KM_TRY(verify_sha256(zip_bytes, expected_sha256));
  }
  return install_checked_zip(paths, mod, std::move(checked), skip_list, files);
}

Result<InstallOutcome> install_from_hashed_zip(const AddonPaths& paths, const CatalogMod& mod,
                                               std::string_view zip_bytes, std::string_view actual_sha256,
                                               std::string_view expected_sha256,
                                               const std::vector<std::string>& skip_list, const ModFileOps& files) {
  KM_TRY(verify_sha256_digest(actual_sha256, expected_sha256));
  return install_checked_zip(paths, mod, check_beside(zip_bytes, mod.folders), skip_list, files);
}

Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod, const ModFileOps& files) {
  return rollback_task(paths, mod, {}, files);
}

Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod,
                                     const std::vector<std::string>& parts_off, const ModFileOps& files) {
  KM_ASSIGN(const ModId id, checked_mod_id(mod.id));
  const fs::path backup = backup_dir(paths.data_dir, id);
  KM_TRY(finish_earlier_operations(paths.data_dir, id, files));
  const std::optional<BackupMeta> meta = read_backup_meta(paths.data_dir, id);
  if (!meta) return err(texts::no_earlier_version(mod.name));

  // The whole set the backup holds goes back, whatever the catalog names today: the folders are
  // the release's that was installed, and a folder left out would be lost with the old backup.
  // A part the user switched off stays out of AddOns: its copy goes where switched-off parts are
  // kept, unless the user's own newer copy is there already; then it stays in a backup.
  const std::string main_folder = main_folder_of(mod);
  const fs::path switched_off = switched_off_dir(paths.data_dir, id);
  std::vector<std::string> restore_list, to_switched_off, kept_back;
  for (const std::string& name : meta->folders) {
    if (!is_plain_name(name) || !is_folder(backup / name) || contains(restore_list, name) ||
        contains(to_switched_off, name) || contains(kept_back, name))
      continue;
    if (name != main_folder && contains(parts_off, name))
      (exists_at(switched_off / name) ? kept_back : to_switched_off).push_back(name);
    else
      restore_list.push_back(name);
  }
  if (restore_list.empty()) return err(std::string(texts::kBackupEmpty));

  const std::vector<std::string> recorded = recorded_folders(paths.data_dir, id);
  const std::vector<std::string> locked = joined(restore_list, owned_mod_folders(paths, mod, recorded));
  const FolderLocks folder_locks = lock_addon_folders(locked);
  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);
  // The installed folders, and any folder of the restored set that stands in AddOns now.
  std::vector<std::string> current = locked_only(owned_mod_folders(paths, mod, recorded), locked);
  for (const std::string& folder : restore_list)
    if (!contains(current, folder) && is_folder(paths.addons_dir / folder)) current.push_back(folder);

  bool restart_needed = std::any_of(current.begin(), current.end(),
                                    [&](const std::string& folder) { return !contains(restore_list, folder); });
  if (!restart_needed) {
    for (const std::string& folder : restore_list) {
      if (read_toc_text(paths.addons_dir / folder) != read_toc_text(backup / folder)) {
        restart_needed = true;
        break;
      }
    }
  }

  KM_ASSIGN(const fs::path temp, clear_backup_temp_dir(paths.data_dir, id, files));
  const fs::path work = work_dir(paths.addons_dir, id);
  KM_TRY(clear_work_dir(work, id, files));

  // As an install: the backed-up folders are brought beside AddOns first, the swap is renames,
  // and the folders it took out go to the data folder after it.
  OperationRecord plan{id.str(), "rollback", {}, 0, 0, {work, temp}};
  if (!current.empty())
    plan.steps.push_back(FileStep::write_file(temp / "meta.json",
                                              backup_meta_to_text({old_version, joined(current, kept_back), false})));
  plan.steps.push_back(record_before(paths.data_dir, id, locked_only(current, recorded), restore_list));
  for (const std::string& folder : to_switched_off)
    plan.steps.push_back(FileStep::move(backup / folder, switched_off / folder));
  const size_t first_stage = plan.steps.size();
  for (const std::string& folder : restore_list)
    plan.steps.push_back(FileStep::stage(backup / folder, work / "new" / folder));
  const size_t first_aside = plan.steps.size();
  for (const std::string& folder : current)
    plan.steps.push_back(FileStep::move(paths.addons_dir / folder, work / "old" / folder));
  const size_t first_in = plan.steps.size();
  for (const std::string& folder : restore_list)
    plan.steps.push_back(FileStep::move(work / "new" / folder, paths.addons_dir / folder));
  plan.commit = plan.steps.size();
  plan.steps.push_back(record_after(paths.data_dir, id, restore_list));
  // The user's newest keep files follow into the restored version, where their folder exists.
  for (const std::string& keep : mod.keep) {
    if (is_safe_keep_path(keep))
      plan.steps.push_back(FileStep::copy_file(work / "old" / keep, paths.addons_dir / keep));
  }
  if (kept_back.empty()) {
    // What the old backup held is installed now (or, copied across file systems, installed and
    // still there): it goes whole, so a new backup that cannot be made leaves no backup at all
    // rather than a record whose folders are gone.
    plan.steps.push_back(FileStep::remove(backup));
  } else {
    // A switched-off part that could go nowhere else stays in the old backup, recorded as what it
    // now holds, until the new backup takes it (a new backup given up leaves it there).
    for (const std::string& folder : restore_list) plan.steps.push_back(FileStep::remove(backup / folder));
    plan.steps.push_back(
        FileStep::write_file(backup / "meta.json", backup_meta_to_text({meta->version, kept_back, meta->uninstalled}))
            .as_optional());
  }
  if (!current.empty()) {
    for (const std::string& folder : current)
      plan.steps.push_back(FileStep::stage(work / "old" / folder, temp / folder).as_backup());
    for (const std::string& folder : kept_back)
      plan.steps.push_back(FileStep::move(backup / folder, temp / folder).as_backup());
    for (FileStep& step : backup_swap_steps(paths.data_dir, id, temp)) plan.steps.push_back(std::move(step));
  }
  KM_ASSIGN(RecordedOperation operation, RecordedOperation::start(paths.data_dir, std::move(plan), files));
  if (auto failure = operation.run()) {
    if (failure->step >= first_stage && failure->step < first_aside)
      return err(texts::could_not_restore(restore_list[failure->step - first_stage], failure->error));
    if (failure->step >= first_aside && failure->step < first_in)
      return err(texts::could_not_set_aside(current[failure->step - first_aside], failure->error));
    if (failure->step >= first_in && failure->step < operation.record().commit)
      return err(texts::could_not_restore(restore_list[failure->step - first_in], failure->error));
    return err(failure->error);
  }
  if (operation.backup_lost())
    return err(
        texts::with_keep_files_kept(texts::backup_lost_on_rollback(*operation.backup_lost()), kept_places(operation)));

  InstallOutcome outcome;
  outcome.old_version = old_version;
  outcome.new_version = installed_version(paths.addons_dir, mod);
  outcome.restart_needed = restart_needed;
  outcome.folders = restore_list;
  return outcome;
}

Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod, const ModFileOps& files) {
  return uninstall_task(paths, mod, {}, files);
}

Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod,
                                      const std::vector<std::string>& used_by_others, const ModFileOps& files) {
  KM_ASSIGN(const ModId id, checked_mod_id(mod.id));
  KM_TRY(finish_earlier_operations(paths.data_dir, id, files));
  const std::vector<std::string> recorded = recorded_folders(paths.data_dir, id);
  std::vector<std::string> locked;
  for (const std::string& folder : owned_mod_folders(paths, mod, recorded))
    if (!contains(used_by_others, folder)) locked.push_back(folder);
  const FolderLocks folder_locks = lock_addon_folders(locked);
  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);
  const std::vector<std::string> current = locked_only(owned_mod_folders(paths, mod, recorded), locked);
  if (current.empty()) return err(texts::not_installed(mod.name));

  KM_ASSIGN(const fs::path temp, clear_backup_temp_dir(paths.data_dir, id, files));
  const fs::path work = work_dir(paths.addons_dir, id);
  KM_TRY(clear_work_dir(work, id, files));

  // The folders leave AddOns by rename into the work folder beside it, and their copy into the
  // data folder comes before the commit: when it fails they are renamed back, so an uninstall
  // never costs the mod.
  const fs::path backup = backup_dir(paths.data_dir, id);
  const std::vector<std::string> carried_forward = keep_folders_to_carry_forward(paths, mod, backup, {}, current);
  OperationRecord plan{id.str(), "uninstall", {}, 0, 0, {work, temp}};
  plan.steps.push_back(FileStep::write_file(
      temp / "meta.json", backup_meta_to_text({old_version, joined(current, carried_forward), true})));
  const size_t first_aside = plan.steps.size();
  for (const std::string& folder : current)
    plan.steps.push_back(FileStep::move(paths.addons_dir / folder, work / "old" / folder));
  for (const std::string& folder : current) plan.steps.push_back(FileStep::stage(work / "old" / folder, temp / folder));
  for (const std::string& folder : carried_forward)
    plan.steps.push_back(FileStep::move(backup / folder, temp / folder));
  // The new backup is the only copy of what the uninstall takes out, so it is never given up: it
  // takes the backup's name before the commit, and a swap that fails puts the folders back into
  // AddOns. Only the removal of the previous backup, the swap's last step, comes after.
  std::vector<FileStep> swap = backup_swap_steps(paths.data_dir, id, temp);
  for (FileStep& step : swap) step.backup = false;
  for (size_t i = 0; i + 1 < swap.size(); ++i) plan.steps.push_back(std::move(swap[i]));
  plan.commit = plan.steps.size();
  plan.steps.push_back(record_after(paths.data_dir, id, {}));
  plan.steps.push_back(std::move(swap.back()));
  KM_ASSIGN(RecordedOperation operation, RecordedOperation::start(paths.data_dir, std::move(plan), files));
  if (auto failure = operation.run()) {
    if (failure->step >= first_aside && failure->step < first_aside + current.size())
      return err(texts::could_not_remove(current[failure->step - first_aside], failure->error));
    return err(failure->error);
  }

  InstallOutcome outcome;
  outcome.old_version = old_version;
  outcome.restart_needed = true;
  outcome.folders = current;
  return outcome;
}

}  // namespace km
