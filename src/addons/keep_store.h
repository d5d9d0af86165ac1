// The player's keep files, in one store in the data folder: `keep/{id}/{keep path}` holds the
// player's newest copy of each keep file (or kept folder) of each mod. Before an operation moves a
// folder out of AddOns it writes the copies that folder holds into the store, each whole (a new
// file beside the old one, then a rename), and every install, rollback and part switch takes the
// player's copies from the store for the folders it brings. No operation removes a copy: only a
// newer copy of the player's replaces it, and a keep path the catalog drops or renames keeps its
// copy here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addons/folder_moves.h"
#include "addons/neighbours.h"
#include "catalog/keep_path.h"
#include "core/mod_id.h"
#include "core/result.h"
#include "game/game_folder.h"

namespace km {

// `keep` in the data folder.
std::filesystem::path keep_store_folder(const std::filesystem::path& data_dir);
// `keep/{id}/{keep path}` in the data folder.
std::filesystem::path stored_copy(const std::filesystem::path& data_dir, const ModId& mod_id, const KeepPath& path);

// Before an operation moves `folders` out of AddOns: the copy in AddOns of each keep path of every
// mod in `around` that lies in one of them (the catalog's and the installed records') is written
// into the store, unless the store holds the same already. A copy that cannot be read or written
// ends the operation there, before anything has moved.
Status save_players_copies(const AddonPaths& paths, const Neighbourhood& around,
                           const std::vector<std::string>& folders, const ModFileOps& files);

// The player's copies for the folders an operation brings into AddOns: each keep path the catalog
// names now (of any mod), or another installed mod's record names, that lies in one of `folders`,
// with the copy to put there. The copy is
// the newest the store holds for that path (under any mod); else, for a keep path whose first
// folder the catalog renamed, the newest copy the mod's own store holds of the same path below
// another first folder; else (a store written before this one) the newest of the copies in the
// mod's backup and in its switched-off parts. Keep paths without any copy are left out.
std::vector<std::pair<KeepPath, std::filesystem::path>> players_copies_for(const AddonPaths& paths,
                                                                           const Neighbourhood& around,
                                                                           const std::vector<std::string>& folders);

// `copy` put in place of what `target` holds (a file, a link or a folder, with its contents,
// permission bits and time of change), written beside it and renamed into place.
Status put_copy(const std::filesystem::path& copy, const std::filesystem::path& target, const ModFileOps& files);

// Finishes or drops every store write that a kill cut short (the next start, before any operation).
void settle_keep_store(const std::filesystem::path& data_dir, const ModFileOps& files);

}  // namespace km
