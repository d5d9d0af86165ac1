// A mod's one backup: the folders an install, rollback or uninstall took out of AddOns, kept in
// `backups/{id}` of the data folder with their record `meta.json`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mod_id.h"
#include "core/result.h"

namespace km {

struct ModFileOps;

struct BackupMeta {
  std::optional<std::string> version;
  std::vector<std::string> folders;
  bool uninstalled = false;
  bool operator==(const BackupMeta&) const = default;
};

// `backups` in the data folder, where every mod's backup folders stand.
std::filesystem::path backups_folder(const std::filesystem::path& data_dir);
// `backups/{id}` in the data folder.
std::filesystem::path backup_dir(const std::filesystem::path& data_dir, const ModId& mod_id);
// `backups/{id}.new`: where an operation collects the folders it takes out of AddOns.
std::filesystem::path backup_temp_dir(const std::filesystem::path& data_dir, const ModId& mod_id);

// `optional-off/{id}` in the data folder: the copies of the installed version's parts that the
// player switched off.
std::filesystem::path switched_off_dir(const std::filesystem::path& data_dir, const ModId& mod_id);

// `backups/{id}.old`: where the previous backup waits while a new one takes its name, so that a
// complete backup exists under one of the names at every moment.
std::filesystem::path backup_old_dir(const std::filesystem::path& data_dir, const ModId& mod_id);

// The mod's backup record. When `meta.json` is missing, torn or not valid but the backup folder
// still holds folders, those folders are the backup (byte order, no version): a damaged record
// never hides the files. None when there is no backup.
std::optional<BackupMeta> read_backup_meta(const std::filesystem::path& data_dir, const ModId& mod_id);

// The record as `meta.json` holds it: two-space indent, keys version, folders, uninstalled.
std::string backup_meta_to_text(const BackupMeta& meta);
// Reads `meta.json` text; any problem is an error.
Result<BackupMeta> parse_backup_meta(std::string_view text);

// Writes `meta.json` into `folder` whole or not at all (temporary file, flushed, renamed).
Status write_backup_meta(const std::filesystem::path& folder, const BackupMeta& meta);

// Clears the mod's temporary folder (an operation's record creates it). A temporary folder left by
// a failed operation that still holds folders may be the only copy of the mod (with the user's
// keep files), so it is moved aside (through `files`) into the data folder's `leftovers` under a
// unique name rather than deleted.
Result<std::filesystem::path> clear_backup_temp_dir(const std::filesystem::path& data_dir, const ModId& mod_id,
                                                    const ModFileOps& files);

// "{stem}-{seconds}-{n}" in `folder`, the first such name not taken yet.
std::filesystem::path unique_place_in(const std::filesystem::path& folder, std::string_view stem);

// The steps that make the prepared folder the mod's backup: the old backup renamed to `{id}.old`,
// the prepared folder renamed to `{id}`, then `{id}.old` removed. For an operation's intent record;
// they are backup steps, passed over when the new backup is given up.
struct FileStep;
std::vector<FileStep> backup_swap_steps(const std::filesystem::path& data_dir, const ModId& mod_id,
                                        const std::filesystem::path& prepared);

// What the mod's installed release put into AddOns, recorded by every install and rollback in
// `installed/{id}.json` of the data folder: the folders it owns besides those the catalog names
// today (a folder only the release listed, one the catalog has renamed since), and the keep paths
// whose player's copies those folders hold (so that they are kept when the catalog drops or
// renames one). A record written before keep paths were recorded names none.
struct InstalledRecord {
  std::vector<std::string> folders;
  std::vector<std::string> keep;
  bool operator==(const InstalledRecord&) const = default;
};
// `installed/{id}.json` in the data folder.
std::filesystem::path installed_record_path(const std::filesystem::path& data_dir, const ModId& mod_id);
// `installed` in the data folder, where every mod's record stands.
std::filesystem::path installed_records_folder(const std::filesystem::path& data_dir);
// The record's text (two-space indent, keys folders and keep), and back.
std::string installed_record_to_text(const InstalledRecord& record);
Result<InstalledRecord> parse_installed_record(std::string_view text);
// The mod's record; none when it is missing or cannot be read (installed before records were kept).
std::optional<InstalledRecord> read_installed_record(const std::filesystem::path& data_dir, const ModId& mod_id);

// True when the folder holds at least one folder (a backup or staging folder with something in it).
bool holds_a_folder(const std::filesystem::path& folder);

}  // namespace km
