#include "addons/install.h"

#include <algorithm>
#include <future>
#include <system_error>

#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "addons/folder_moves.h"
#include "addons/keep_store.h"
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

// `a` followed by the names of `b` it lacks.
std::vector<std::string> united(std::vector<std::string> a, const std::vector<std::string>& b) {
  for (const std::string& name : b)
    if (!contains(a, name)) a.push_back(name);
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

// The keep files an operation had to keep outside AddOns and the backups, with their places, for its answer.
std::vector<std::pair<std::string, std::string>> kept_places(const RecordedOperation& operation) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const RecordedOperation::KeptAside& file : operation.kept_aside())
    kept.emplace_back(file.keep, path_display(file.place));
  return kept;
}

// The mod's record; an empty one without a record.
InstalledRecord recorded(const fs::path& data_dir, const ModId& mod_id) {
  return read_installed_record(data_dir, mod_id).value_or(InstalledRecord{});
}

// The record of the folders an operation leaves the mod with: the keep paths the catalog names
// now (of any mod) in those folders, whose player's copies the operation put there.
InstalledRecord record_of(const Neighbourhood& around, std::vector<std::string> folders) {
  InstalledRecord record{std::move(folders), {}};
  for (const ModKeeps& mod : around.keeps)
    for (const KeepPath& path : mod.catalog)
      if (contains(record.folders, path.first_folder()) && !contains(record.keep, path.str()))
        record.keep.push_back(path.str());
  return record;
}

// The steps that keep the mod's record true through an operation: before anything moves, the
// record names both the folders it had and those the operation brings (so that whatever a kill
// or a full disk leaves, no folder of the mod in AddOns goes unnamed), and the keep paths of
// both; after the commit, exactly the folders now installed (passed over when it cannot be
// written: the wider record stays).
FileStep record_before(const fs::path& data_dir, const ModId& mod_id, const InstalledRecord& before,
                       const InstalledRecord& after) {
  return FileStep::write_file(
      installed_record_path(data_dir, mod_id),
      installed_record_to_text({united(before.folders, after.folders), united(before.keep, after.keep)}));
}
FileStep record_after(const fs::path& data_dir, const ModId& mod_id, const InstalledRecord& after) {
  return FileStep::write_file(installed_record_path(data_dir, mod_id), installed_record_to_text(after)).as_optional();
}

// What the mod had before, as far as this run holds the locks of its folders.
InstalledRecord record_locked(const InstalledRecord& record, const std::vector<std::string>& locked) {
  return {locked_only(record.folders, locked), record.keep};
}

// The copies of the installed version's switched-off parts (plain names, byte order).
std::vector<std::string> switched_off_copies(const fs::path& data_dir, const ModId& id) {
  std::vector<std::string> parts;
  std::error_code ec;
  for (fs::directory_iterator it(switched_off_dir(data_dir, id), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (is_plain_name(name) && it->is_directory(type_ec)) parts.push_back(name);
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

std::vector<KeptFolder> kept_for(const Neighbourhood& around, const std::vector<std::string>& folders) {
  std::vector<KeptFolder> kept;
  for (const std::string& folder : folders) kept.push_back({folder, around.holder(folder).value_or("")});
  return kept;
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

fs::path staging_dir(const fs::path& data_dir, const ModId& mod_id) { return data_dir / "staging" / mod_id.str(); }

fs::path work_dir(const fs::path& addons_dir, const ModId& mod_id) {
  return addons_dir.parent_path() / (".kelvors-mods-work-" + mod_id.str());
}

namespace {

// The unpacked release: the folders the install brings into AddOns (all of them but the optional
// parts the user switched off; the main folder always comes), and the switched-off parts, each in
// byte order.
struct Unpacked {
  std::vector<std::string> brought;
  std::vector<std::string> skipped;
};

Result<Unpacked> unpack_into_staging(std::future<CheckedZip> checked, const fs::path& staging, const CatalogMod& mod,
                                     const std::vector<std::string>& skip_list) {
  const std::string main_folder = main_folder_of(mod);
  KM_ASSIGN(std::vector<std::string> extracted, unpack_checked_zip(checked.get(), staging));
  Unpacked unpacked;
  for (const std::string& name : extracted)  // already in byte order
    (name == main_folder || !contains(skip_list, name) ? unpacked.brought : unpacked.skipped).push_back(name);
  if (!main_folder.empty() && !contains(unpacked.brought, main_folder))
    return err(texts::zip_lacks_main_folder(main_folder));
  return unpacked;
}

// The player's copies from the keep store put over the release's own in staging.
Status stage_players_copies(const AddonPaths& paths, const Neighbourhood& around,
                            const std::vector<std::string>& folders, const fs::path& staging, const ModFileOps& files) {
  for (const auto& [path, copy] : players_copies_for(paths, around, folders))
    KM_TRY(put_copy(copy, staging / path.str(), files));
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

// The folders an install moves: those it brings, those it takes out of AddOns, and what the new
// backup holds besides (the copies of switched-off parts, copies of the folders that stay).
struct InstallFolders {
  std::vector<std::string> brought;       // into AddOns, from staging
  std::vector<std::string> installed;     // the mod's folders in AddOns now
  std::vector<std::string> set_aside;     // out of AddOns with nothing in their place
  std::vector<std::string> moved;         // out of AddOns into the new backup: set aside, then replaced
  std::vector<std::string> kept;          // would leave, but another installed mod ships them: stay, copied
  std::vector<std::string> switched_off;  // the replaced version's switched-off parts, into the backup
  std::vector<std::string> stale_off;     // switched-off copies of a part that stood in AddOns all the same
  std::vector<std::string> skipped;       // the new version's switched-off parts, from staging
  std::vector<std::string> backed_up() const { return joined(joined(moved, switched_off), kept); }
};

InstallFolders install_folders(const AddonPaths& paths, const CatalogMod& mod, const ModId& id, Unpacked unpacked,
                               const std::vector<std::string>& skip_list, const InstalledRecord& record,
                               const std::vector<std::string>& locked, const Neighbourhood& around) {
  InstallFolders folders;
  folders.brought = std::move(unpacked.brought);
  folders.skipped = std::move(unpacked.skipped);
  folders.installed = locked_only(owned_mod_folders(paths, mod, record.folders), locked);
  std::vector<std::string> leaving = folders_to_set_aside(folders.installed, folders.brought, skip_list, mod);
  // A folder the installed release put there and the new one no longer ships (renamed, merged,
  // dropped) leaves with it: the game would load it beside the new version.
  for (const std::string& folder : folders.installed)
    if (contains(record.folders, folder) && !contains(folders.brought, folder) && !contains(leaving, folder))
      leaving.push_back(folder);
  SharedSplit split = split_held(around, leaving);
  folders.set_aside = std::move(split.own);
  folders.kept = std::move(split.held);
  std::vector<std::string> replaced;  // the copies in AddOns that the new folders take the place of
  for (const std::string& folder : folders.brought)
    if (is_folder(paths.addons_dir / folder)) replaced.push_back(folder);
  folders.moved = joined(folders.set_aside, replaced);
  // The version the install replaces goes into the backup whole, with its parts switched off.
  for (const std::string& part : switched_off_copies(paths.data_dir, id)) {
    if (contains(folders.moved, part) || contains(folders.kept, part) || folders.installed.empty())
      folders.stale_off.push_back(part);
    else
      folders.switched_off.push_back(part);
  }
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
// before anything moves: a full disk stops the install there, with AddOns untouched. The
// switched-off parts change places inside the data folder before the swap, by rename.
InstallPlan install_plan(const AddonPaths& paths, const CatalogMod& mod, const ModId& id, const InstallPlaces& at,
                         const InstallFolders& folders, const InstalledRecord& before, const InstalledRecord& after,
                         const std::optional<std::string>& old_version) {
  InstallPlan plan{OperationRecord{id.str(), "install", {}, 0, 0, {at.work, at.staging, at.temp}}};
  std::vector<FileStep>& steps = plan.record.steps;
  const std::vector<std::string> backed_up = folders.backed_up();
  const fs::path switched_off = switched_off_dir(paths.data_dir, id);
  if (!backed_up.empty())
    steps.push_back(FileStep::write_file(at.temp / "meta.json", backup_meta_to_text({old_version, backed_up, false})));
  steps.push_back(record_before(paths.data_dir, id, before, after));
  for (const std::string& part : folders.stale_off) steps.push_back(FileStep::remove(switched_off / part));
  for (const std::string& part : folders.switched_off)
    steps.push_back(FileStep::move(switched_off / part, at.temp / part));
  for (const std::string& part : folders.skipped)
    steps.push_back(FileStep::move(at.staging / part, switched_off / part));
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
  steps.push_back(record_after(paths.data_dir, id, after));
  for (const auto& [key, contents] : seed_files_of(mod))
    steps.push_back(FileStep::write_seed(paths.addons_dir / key, contents));
  if (!backed_up.empty()) {
    for (const std::string& folder : folders.moved)
      steps.push_back(FileStep::stage(at.work / "old" / folder, at.temp / folder).as_backup());
    for (const std::string& folder : folders.kept)
      steps.push_back(FileStep::copy(paths.addons_dir / folder, at.temp / folder).as_backup());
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
                                           const OtherMods& others, const ModFileOps& files) {
  const ModId& id = mod.id;
  KM_ASSIGN(std::vector<KeepPath> keep, checked_keep_paths(mod));
  const fs::path staging = staging_dir(paths.data_dir, id);
  KM_TRY(finish_earlier_operations(paths.data_dir, id, files));
  KM_TRY(remove_path(staging));
  KM_TRY(make_folders(staging));
  StagingCleanup cleanup{staging};
  KM_ASSIGN(Unpacked unpacked, unpack_into_staging(std::move(checked), staging, mod, skip_list));

  KM_TRY(make_folders(paths.addons_dir));
  KM_ASSIGN(const fs::path temp, clear_backup_temp_dir(paths.data_dir, id, files));
  const fs::path work = work_dir(paths.addons_dir, id);
  KM_TRY(clear_work_dir(work, id, files));

  // Another mod may ship one of these folders and change it until the locks are held: everything
  // read from the installed folders (the keep files, the old version, the TOC files) is read
  // after them, so the backup's record and the answer name what the moved folders hold.
  const InstalledRecord record = recorded(paths.data_dir, id);
  const std::vector<std::string> locked = joined(unpacked.brought, owned_mod_folders(paths, mod, record.folders));
  const FolderLocks folder_locks = lock_addon_folders(locked);
  const Neighbourhood around = look_around(paths, mod, std::move(keep), others);

  const InstallFolders folders =
      install_folders(paths, mod, id, std::move(unpacked), skip_list, record, locked, around);
  // The folders that stay for another mod too: this mod's record will no longer name their keep
  // paths, so the store learns them now.
  KM_TRY(save_players_copies(paths, around, joined(folders.moved, folders.kept), files));
  KM_TRY(stage_players_copies(paths, around, joined(folders.brought, folders.skipped), staging, files));
  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);
  const bool toc_changed = toc_changes(paths.addons_dir, folders.brought, staging);

  const fs::path backup = backup_dir(paths.data_dir, id);
  InstallPlan plan = install_plan(paths, mod, id, {staging, work, temp, backup}, folders, record_locked(record, locked),
                                  record_of(around, folders.brought), old_version);
  KM_ASSIGN(RecordedOperation operation, RecordedOperation::start(paths.data_dir, std::move(plan.record), files));
  if (auto failure = operation.run()) return err(install_failure_text(*failure, plan.ranges, folders));
  if (const std::optional<std::string>& lost = operation.backup_lost())
    return err(texts::with_keep_files_kept(texts::backup_lost_on_install(*lost), kept_places(operation)));
  const bool created_seed_folder = operation.created_folder();

  InstallOutcome outcome;
  outcome.old_version = old_version;
  outcome.new_version = installed_version(paths.addons_dir, mod);
  outcome.restart_needed = toc_changed || !folders.set_aside.empty() || created_seed_folder;
  outcome.folders = folders.brought;
  outcome.kept_for_others = kept_for(around, folders.kept);
  return outcome;
}

}  // namespace

Result<InstallOutcome> install_from_zip(const AddonPaths& paths, const CatalogMod& mod, std::string_view zip_bytes,
                                        std::string_view expected_sha256, const std::vector<std::string>& skip_list,
                                        const OtherMods& others, const ModFileOps& files) {
  std::future<CheckedZip> checked = check_beside(zip_bytes, mod.folders);
  {
    const ReadAhead read_ahead(zip_bytes);
    KM_TRY(verify_sha256(zip_bytes, expected_sha256));
  }
  return install_checked_zip(paths, mod, std::move(checked), skip_list, others, files);
}

Result<InstallOutcome> install_from_zip(const AddonPaths& paths, const CatalogMod& mod, std::string_view zip_bytes,
                                        std::string_view expected_sha256, const std::vector<std::string>& skip_list,
                                        const ModFileOps& files) {
  return install_from_zip(paths, mod, zip_bytes, expected_sha256, skip_list, OtherMods{}, files);
}

Result<InstallOutcome> install_from_hashed_zip(const AddonPaths& paths, const CatalogMod& mod,
                                               std::string_view zip_bytes, std::string_view actual_sha256,
                                               std::string_view expected_sha256,
                                               const std::vector<std::string>& skip_list, const OtherMods& others,
                                               const ModFileOps& files) {
  KM_TRY(verify_sha256_digest(actual_sha256, expected_sha256));
  return install_checked_zip(paths, mod, check_beside(zip_bytes, mod.folders), skip_list, others, files);
}

namespace {

// The folders a rollback moves.
struct RollbackFolders {
  std::vector<std::string> restored;         // from the backup into AddOns
  std::vector<std::string> to_switched_off;  // of the backup, switched off: where switched-off parts are kept
  std::vector<std::string> kept_back;        // switched off, with the player's newer copy there: stay in a backup
  std::vector<std::string> current;          // the installed folders swapped out into the new backup
  std::vector<std::string> kept;             // installed, but another installed mod ships them: stay, copied
  std::vector<std::string> switched_off;     // the installed version's switched-off parts, into the new backup
  bool new_backup() const { return !current.empty() || !kept.empty(); }
  std::vector<std::string> backed_up() const { return joined(joined(joined(current, kept_back), switched_off), kept); }
};

// The restore list: the whole set the backup holds, whatever the catalog names today (the folders
// are the release's that was installed, and a folder left out would be lost with the old backup).
// A part the user switched off stays out of AddOns: its copy goes where switched-off parts are
// kept, unless a copy the installed version leaves is there; then it stays in a backup.
RollbackFolders rollback_folders(const AddonPaths& paths, const CatalogMod& mod, const ModId& id,
                                 const BackupMeta& meta, const std::vector<std::string>& parts_off) {
  RollbackFolders folders;
  const fs::path backup = backup_dir(paths.data_dir, id);
  const std::string main_folder = main_folder_of(mod);
  for (const std::string& name : meta.folders) {
    if (!is_plain_name(name) || !is_folder(backup / name) || contains(folders.restored, name) ||
        contains(folders.to_switched_off, name))
      continue;
    if (name != main_folder && contains(parts_off, name))
      folders.to_switched_off.push_back(name);
    else
      folders.restored.push_back(name);
  }
  return folders;
}

struct RollbackStepRanges {
  size_t first_stage = 0;  // the backed-up folders brought beside AddOns
  size_t first_aside = 0;  // the installed folders moved out of AddOns
  size_t first_in = 0;     // the backed-up folders moved into AddOns, up to the commit
};

struct RollbackPlan {
  OperationRecord record;
  RollbackStepRanges ranges;
};

// As an install: the backed-up folders are brought beside AddOns first, with the player's copies
// of the keep files put into them, the swap is renames, and the folders it took out go to the
// data folder after it.
RollbackPlan rollback_plan(const AddonPaths& paths, const ModId& id, const RollbackFolders& folders,
                           const std::vector<std::pair<KeepPath, fs::path>>& copies, const BackupMeta& meta,
                           const InstalledRecord& before, const InstalledRecord& after,
                           const std::optional<std::string>& old_version) {
  const fs::path backup = backup_dir(paths.data_dir, id);
  const fs::path switched_off = switched_off_dir(paths.data_dir, id);
  const fs::path work = work_dir(paths.addons_dir, id);
  const fs::path temp = backup_temp_dir(paths.data_dir, id);
  RollbackPlan plan{OperationRecord{id.str(), "rollback", {}, 0, 0, {work, temp}}};
  std::vector<FileStep>& steps = plan.record.steps;
  if (folders.new_backup())
    steps.push_back(
        FileStep::write_file(temp / "meta.json", backup_meta_to_text({old_version, folders.backed_up(), false})));
  steps.push_back(record_before(paths.data_dir, id, before, after));
  for (const std::string& part : folders.switched_off)
    steps.push_back(FileStep::move(switched_off / part, temp / part));
  for (const std::string& part : folders.to_switched_off)
    steps.push_back(FileStep::move(backup / part, switched_off / part));
  plan.ranges.first_stage = steps.size();
  for (const std::string& folder : folders.restored) {
    // A folder that takes a player's copy is copied, not renamed: the copy put into it must not
    // land in the backup if the swap is undone.
    const bool takes_copy = std::any_of(copies.begin(), copies.end(),
                                        [&](const auto& copy) { return copy.first.first_folder() == folder; });
    steps.push_back(takes_copy ? FileStep::copy(backup / folder, work / "new" / folder)
                               : FileStep::stage(backup / folder, work / "new" / folder));
  }
  for (const auto& [path, copy] : copies) steps.push_back(FileStep::put_copy(copy, work / "new" / path.str()));
  plan.ranges.first_aside = steps.size();
  for (const std::string& folder : folders.current)
    steps.push_back(FileStep::move(paths.addons_dir / folder, work / "old" / folder));
  plan.ranges.first_in = steps.size();
  for (const std::string& folder : folders.restored)
    steps.push_back(FileStep::move(work / "new" / folder, paths.addons_dir / folder));
  plan.record.commit = steps.size();
  steps.push_back(record_after(paths.data_dir, id, after));
  if (folders.kept_back.empty()) {
    // What the old backup held is installed now (or, copied across file systems, installed and
    // still there): it goes whole, so a new backup that cannot be made leaves no backup at all
    // rather than a record whose folders are gone.
    steps.push_back(FileStep::remove(backup));
  } else {
    // A switched-off part that could go nowhere else stays in the old backup, recorded as what it
    // now holds, until the new backup takes it (a new backup given up leaves it there).
    for (const std::string& folder : folders.restored) steps.push_back(FileStep::remove(backup / folder));
    steps.push_back(FileStep::write_file(backup / "meta.json",
                                         backup_meta_to_text({meta.version, folders.kept_back, meta.uninstalled}))
                        .as_optional());
  }
  if (folders.new_backup()) {
    for (const std::string& folder : folders.current)
      steps.push_back(FileStep::stage(work / "old" / folder, temp / folder).as_backup());
    for (const std::string& folder : folders.kept_back)
      steps.push_back(FileStep::move(backup / folder, temp / folder).as_backup());
    for (const std::string& folder : folders.kept)
      steps.push_back(FileStep::copy(paths.addons_dir / folder, temp / folder).as_backup());
    for (FileStep& step : backup_swap_steps(paths.data_dir, id, temp)) steps.push_back(std::move(step));
  }
  return plan;
}

std::string rollback_failure_text(const RecordedOperation::Failure& failure, const RollbackStepRanges& ranges,
                                  size_t commit, const RollbackFolders& folders) {
  const size_t step = failure.step;
  const size_t restored = folders.restored.size();
  if (step >= ranges.first_stage && step < ranges.first_stage + restored)
    return texts::could_not_restore(folders.restored[step - ranges.first_stage], failure.error);
  if (step >= ranges.first_aside && step < ranges.first_in)
    return texts::could_not_set_aside(folders.current[step - ranges.first_aside], failure.error);
  if (step >= ranges.first_in && step < commit)
    return texts::could_not_restore(folders.restored[step - ranges.first_in], failure.error);
  return failure.error;
}

}  // namespace

Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod, const ModFileOps& files) {
  return rollback_task(paths, mod, {}, OtherMods{}, files);
}

Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod,
                                     const std::vector<std::string>& parts_off, const ModFileOps& files) {
  return rollback_task(paths, mod, parts_off, OtherMods{}, files);
}

Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod,
                                     const std::vector<std::string>& parts_off, const OtherMods& others,
                                     const ModFileOps& files) {
  const ModId& id = mod.id;
  KM_ASSIGN(std::vector<KeepPath> keep, checked_keep_paths(mod));
  const fs::path backup = backup_dir(paths.data_dir, id);
  KM_TRY(finish_earlier_operations(paths.data_dir, id, files));
  const std::optional<BackupMeta> meta = read_backup_meta(paths.data_dir, id);
  if (!meta) return err(texts::no_earlier_version(mod.name));
  RollbackFolders folders = rollback_folders(paths, mod, id, *meta, parts_off);
  if (folders.restored.empty()) return err(std::string(texts::kBackupEmpty));

  const InstalledRecord record = recorded(paths.data_dir, id);
  const std::vector<std::string> locked = joined(folders.restored, owned_mod_folders(paths, mod, record.folders));
  const FolderLocks folder_locks = lock_addon_folders(locked);
  const Neighbourhood around = look_around(paths, mod, std::move(keep), others);
  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);
  // The installed folders, and any folder of the restored set that stands in AddOns now: they go
  // into the new backup. One that another installed mod ships and the restored set lacks stays.
  for (const std::string& folder : locked_only(owned_mod_folders(paths, mod, record.folders), locked))
    (!contains(folders.restored, folder) && around.holder(folder) ? folders.kept : folders.current).push_back(folder);
  for (const std::string& folder : folders.restored)
    if (!contains(folders.current, folder) && is_folder(paths.addons_dir / folder)) folders.current.push_back(folder);
  if (folders.new_backup()) {
    for (const std::string& part : switched_off_copies(paths.data_dir, id))
      if (!contains(folders.current, part) && !contains(folders.kept, part)) folders.switched_off.push_back(part);
  }
  const fs::path switched_off = switched_off_dir(paths.data_dir, id);
  std::vector<std::string> to_switched_off;
  for (const std::string& part : folders.to_switched_off) {
    const bool taken = occupied(switched_off / part) && !contains(folders.switched_off, part);
    (taken ? folders.kept_back : to_switched_off).push_back(part);
  }
  folders.to_switched_off = std::move(to_switched_off);

  bool restart_needed = std::any_of(folders.current.begin(), folders.current.end(),
                                    [&](const std::string& folder) { return !contains(folders.restored, folder); });
  if (!restart_needed) {
    for (const std::string& folder : folders.restored) {
      if (read_toc_text(paths.addons_dir / folder) != read_toc_text(backup / folder)) {
        restart_needed = true;
        break;
      }
    }
  }

  KM_TRY(save_players_copies(paths, around, joined(folders.current, folders.kept), files));
  const auto copies = players_copies_for(paths, around, folders.restored);
  KM_ASSIGN(const fs::path temp, clear_backup_temp_dir(paths.data_dir, id, files));
  const fs::path work = work_dir(paths.addons_dir, id);
  KM_TRY(clear_work_dir(work, id, files));

  RollbackPlan plan = rollback_plan(paths, id, folders, copies, *meta, record_locked(record, locked),
                                    record_of(around, folders.restored), old_version);
  KM_ASSIGN(RecordedOperation operation, RecordedOperation::start(paths.data_dir, std::move(plan.record), files));
  if (auto failure = operation.run())
    return err(rollback_failure_text(*failure, plan.ranges, operation.record().commit, folders));
  if (const std::optional<std::string>& lost = operation.backup_lost())
    return err(texts::with_keep_files_kept(texts::backup_lost_on_rollback(*lost), kept_places(operation)));

  InstallOutcome outcome;
  outcome.old_version = old_version;
  outcome.new_version = installed_version(paths.addons_dir, mod);
  outcome.restart_needed = restart_needed;
  outcome.folders = folders.restored;
  outcome.kept_for_others = kept_for(around, folders.kept);
  return outcome;
}

Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod, const ModFileOps& files) {
  return uninstall_task(paths, mod, OtherMods{}, files);
}

Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod, const OtherMods& others,
                                      const ModFileOps& files) {
  const ModId& id = mod.id;
  KM_ASSIGN(std::vector<KeepPath> keep, checked_keep_paths(mod));
  KM_TRY(finish_earlier_operations(paths.data_dir, id, files));
  const InstalledRecord record = recorded(paths.data_dir, id);
  const std::vector<std::string> locked = owned_mod_folders(paths, mod, record.folders);
  const FolderLocks folder_locks = lock_addon_folders(locked);
  const Neighbourhood around = look_around(paths, mod, std::move(keep), others);
  const std::optional<std::string> old_version = installed_version(paths.addons_dir, mod);
  const std::vector<std::string> installed = locked_only(owned_mod_folders(paths, mod, record.folders), locked);
  if (installed.empty()) return err(texts::not_installed(mod.name));
  // A folder another installed mod ships stays in AddOns for it; the backup keeps a copy, so that
  // a restore has the version whole.
  const SharedSplit split = split_held(around, installed);
  const std::vector<std::string>& current = split.own;
  std::vector<std::string> switched_off;
  for (const std::string& part : switched_off_copies(paths.data_dir, id))
    if (!contains(installed, part)) switched_off.push_back(part);

  KM_TRY(save_players_copies(paths, around, installed, files));  // with those that stay: see the install
  KM_ASSIGN(const fs::path temp, clear_backup_temp_dir(paths.data_dir, id, files));
  const fs::path work = work_dir(paths.addons_dir, id);
  KM_TRY(clear_work_dir(work, id, files));

  // The folders leave AddOns by rename into the work folder beside it, and their copy into the
  // data folder comes before the commit: when it fails they are renamed back, so an uninstall
  // never costs the mod.
  const fs::path switched_off_folder = switched_off_dir(paths.data_dir, id);
  OperationRecord plan{id.str(), "uninstall", {}, 0, 0, {work, temp}};
  plan.steps.push_back(FileStep::write_file(
      temp / "meta.json", backup_meta_to_text({old_version, joined(joined(current, switched_off), split.held), true})));
  const size_t first_aside = plan.steps.size();
  for (const std::string& folder : current)
    plan.steps.push_back(FileStep::move(paths.addons_dir / folder, work / "old" / folder));
  for (const std::string& folder : current) plan.steps.push_back(FileStep::stage(work / "old" / folder, temp / folder));
  for (const std::string& part : switched_off)
    plan.steps.push_back(FileStep::move(switched_off_folder / part, temp / part));
  for (const std::string& folder : split.held)
    plan.steps.push_back(FileStep::copy(paths.addons_dir / folder, temp / folder));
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
  outcome.kept_for_others = kept_for(around, split.held);
  return outcome;
}

Status switch_part_off(const AddonPaths& paths, const CatalogMod& mod, std::string_view folder, const OtherMods& others,
                       bool wait, const ModFileOps& files) {
  if (!is_plain_name(folder)) return err(texts::not_plain_folder(folder));
  const ModId& id = mod.id;
  KM_ASSIGN(std::vector<KeepPath> keep, checked_keep_paths(mod));
  const std::string name(folder);
  std::optional<FolderLocks> locks;
  if (wait)
    locks = lock_addon_folders({name});
  else
    locks = try_lock_addon_folders({name});
  if (!locks) return err(texts::folder_busy(name));
  KM_TRY(finish_earlier_operations(paths.data_dir, id, files));

  const fs::path source = paths.addons_dir / name;
  if (!is_folder(source)) return ok_status();
  const Neighbourhood around = look_around(paths, mod, std::move(keep), others);
  if (const std::optional<std::string> holder = around.holder(name))
    return err(texts::folders_stay_for({name}, {*holder}));
  KM_TRY(save_players_copies(paths, around, {name}, files));
  const fs::path destination = switched_off_dir(paths.data_dir, id) / name;
  KM_TRY(remove_path(destination));
  OperationRecord plan{id.str(), "part-off", {FileStep::move(source, destination)}, 1, 0, {}};
  if (const std::optional<InstalledRecord> record = read_installed_record(paths.data_dir, id)) {
    std::vector<std::string> staying;
    for (const std::string& f : record->folders)
      if (f != name) staying.push_back(f);
    // The record names the keep paths known for the installed version: the catalog's now as well.
    InstalledRecord after = record_of(around, staying);
    for (const std::string& k : record->keep)
      if (first_part(k) != name && !contains(after.keep, k)) after.keep.push_back(k);
    plan.steps.push_back(record_after(paths.data_dir, id, after));
  }
  KM_ASSIGN(RecordedOperation operation, RecordedOperation::start(paths.data_dir, std::move(plan), files));
  if (auto failure = operation.run()) return err(texts::could_not_remove(name, failure->error));
  return ok_status();
}

}  // namespace km
