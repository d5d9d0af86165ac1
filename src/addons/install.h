// Installing or updating one mod from the bytes of its release zip, and the rollback and uninstall
// tasks that swap its folders with its backup. Blocking file work: run on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/folder_moves.h"
#include "addons/outcome.h"
#include "catalog/records.h"
#include "core/mod_id.h"
#include "core/result.h"
#include "game/game_folder.h"

namespace km {

// A mod id as the add-on operations build their paths from it; "not a plain mod id" otherwise. The
// catalog offers no mod whose id is not a plain name, but an operation may be handed any id.
Result<ModId> checked_mod_id(std::string_view id);

// `staging/{id}` in the data folder.
std::filesystem::path staging_dir(const std::filesystem::path& data_dir, const ModId& mod_id);

// `optional-off/{id}` in the data folder: where the parts of the mod the user switched off are kept.
std::filesystem::path switched_off_dir(const std::filesystem::path& data_dir, const ModId& mod_id);

// `.kelvors-mods-work-{id}` beside AddOns, on the game's own file system: where an operation
// brings the new folders and sets the old ones aside, so that the swap is renames only.
std::filesystem::path work_dir(const std::filesystem::path& addons_dir, const ModId& mod_id);

// Checks the checksum, unpacks into staging, carries the user's keep files over, swaps the mod's
// folders in AddOns (putting everything back on failure), keeps what was moved out as the backup
// and writes missing seed files. `skip_list` names the optional folders the user switched off.
// Each of these tasks changes the folders through `files` only.
Result<InstallOutcome> install_from_zip(const AddonPaths& paths, const CatalogMod& mod, std::string_view zip_bytes,
                                        std::string_view expected_sha256, const std::vector<std::string>& skip_list,
                                        const ModFileOps& files = shipped_file_ops());
// install_from_zip for bytes whose SHA-256 was taken as they arrived (`actual_sha256`, 64
// lower-case hexadecimal digits, as DownloadedFile keeps it): that digest is checked against the
// expected one instead of hashing the bytes again.
Result<InstallOutcome> install_from_hashed_zip(const AddonPaths& paths, const CatalogMod& mod,
                                               std::string_view zip_bytes, std::string_view actual_sha256,
                                               std::string_view expected_sha256,
                                               const std::vector<std::string>& skip_list,
                                               const ModFileOps& files = shipped_file_ops());

// Swaps the installed folders with the backup (or restores the backup when nothing is installed).
// The installed folders are those of the catalog and of the mod's record; the whole set the backup
// holds goes back, except the parts the user switched off (`parts_off`), which stay out of AddOns.
Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod,
                                     const std::vector<std::string>& parts_off,
                                     const ModFileOps& files = shipped_file_ops());
Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod,
                                     const ModFileOps& files = shipped_file_ops());

// Moves every installed folder of the mod into a new backup marked as made by an uninstall,
// except those another installed mod lists as well (`used_by_others`), which stay for it.
Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod,
                                      const std::vector<std::string>& used_by_others,
                                      const ModFileOps& files = shipped_file_ops());
Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod,
                                      const ModFileOps& files = shipped_file_ops());

}  // namespace km
