// Installing or updating one mod from the bytes of its release zip, and the rollback and uninstall
// tasks that swap its folders with its backup. Blocking file work: run on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/folder_moves.h"
#include "addons/neighbours.h"
#include "addons/outcome.h"
#include "catalog/records.h"
#include "core/mod_id.h"
#include "core/result.h"
#include "game/game_folder.h"

namespace km {

// `staging/{id}` in the data folder.
std::filesystem::path staging_dir(const std::filesystem::path& data_dir, const ModId& mod_id);

// `.kelvors-mods-work-{id}` beside AddOns, on the game's own file system: where an operation
// brings the new folders and sets the old ones aside, so that the swap is renames only.
std::filesystem::path work_dir(const std::filesystem::path& addons_dir, const ModId& mod_id);

// Checks the checksum, unpacks into staging, puts the player's copies of the keep files over the
// release's (saving the copies in AddOns into the keep store first), swaps the mod's folders in
// AddOns (putting everything back on failure), keeps what was moved out as the backup (the
// replaced version whole: with the copies of its parts the user switched off, and copies of the
// folders another installed mod ships, which stay) and writes missing seed files. `skip_list` names
// the optional folders the user switched off: their copies from the release are kept with the
// switched-off parts. `others`: the other mods of the catalog. Each of these tasks changes the
// folders through `files` only.
Result<InstallOutcome> install_from_zip(const AddonPaths& paths, const CatalogMod& mod, std::string_view zip_bytes,
                                        std::string_view expected_sha256, const std::vector<std::string>& skip_list,
                                        const OtherMods& others, const ModFileOps& files = shipped_file_ops());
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
                                               const OtherMods& others = OtherMods{},
                                               const ModFileOps& files = shipped_file_ops());

// Swaps the installed folders with the backup (or restores the backup when nothing is installed).
// The installed folders are those of the catalog and of the mod's record; the whole set the backup
// holds goes back, except the parts the user switched off (`parts_off`), which go where
// switched-off parts are kept, and the folders another installed mod ships, which stay as it has
// them. The player's copies of the keep files come from the keep store.
Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod,
                                     const std::vector<std::string>& parts_off, const OtherMods& others,
                                     const ModFileOps& files = shipped_file_ops());
Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod,
                                     const std::vector<std::string>& parts_off,
                                     const ModFileOps& files = shipped_file_ops());
Result<InstallOutcome> rollback_task(const AddonPaths& paths, const CatalogMod& mod,
                                     const ModFileOps& files = shipped_file_ops());

// Moves every installed folder of the mod, and the copies of its switched-off parts, into a new
// backup marked as made by an uninstall. A folder another installed mod ships stays in AddOns for
// it; the backup keeps a copy.
Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod, const OtherMods& others,
                                      const ModFileOps& files = shipped_file_ops());
Result<InstallOutcome> uninstall_task(const AddonPaths& paths, const CatalogMod& mod,
                                      const ModFileOps& files = shipped_file_ops());

// Moves an optional part of the mod out of AddOns into `optional-off/{id}` (replacing an earlier
// copy there), after saving the player's keep files in it; the mod's record stops naming it. A
// folder that is not there is success; one that another installed mod ships stays, and the
// answer says so.
Status switch_part_off(const AddonPaths& paths, const CatalogMod& mod, std::string_view folder, const OtherMods& others,
                       bool wait = true, const ModFileOps& files = shipped_file_ops());

}  // namespace km
