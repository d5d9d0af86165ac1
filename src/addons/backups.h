// A mod's one backup: the folders an install, rollback or uninstall took out of AddOns, kept in
// `backups/{id}` of the data folder with their record `meta.json`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace km {

struct BackupMeta {
  std::optional<std::string> version;
  std::vector<std::string> folders;
  bool uninstalled = false;
};

// `backups/{id}` in the data folder; none when the id is not a plain name.
std::optional<std::filesystem::path> backup_dir(const std::filesystem::path& data_dir, std::string_view mod_id);
// `backups/{id}.new`: where an operation collects the folders it takes out of AddOns.
std::optional<std::filesystem::path> backup_temp_dir(const std::filesystem::path& data_dir, std::string_view mod_id);

// The mod's backup record; none when missing, unreadable or not valid (the mod then has no backup).
std::optional<BackupMeta> read_backup_meta(const std::filesystem::path& data_dir, std::string_view mod_id);

// The record as `meta.json` holds it: two-space indent, keys version, folders, uninstalled.
std::string backup_meta_to_text(const BackupMeta& meta);
// Reads `meta.json` text; any problem is an error.
Result<BackupMeta> parse_backup_meta(std::string_view text);

// Writes `meta.json` into `folder` in place.
Status write_backup_meta(const std::filesystem::path& folder, const BackupMeta& meta);

// Makes a fresh, empty temporary folder for the mod. A temporary folder left by a failed operation
// that still holds folders may be the only copy of the mod (with the user's keep files), so it is
// moved aside into the data folder's `leftovers` under a unique name rather than deleted.
Result<std::filesystem::path> prepare_backup_temp_dir(const std::filesystem::path& data_dir, std::string_view mod_id);

// Replaces the mod's backup with the prepared folder (remove the old one, then rename).
Status move_into_backup(const std::filesystem::path& data_dir, std::string_view mod_id,
                        const std::filesystem::path& prepared);

}  // namespace km
