// Which folders in AddOns belong to a mod: plain catalog entries and folder patterns ("Prefix*").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.h"
#include "core/plain_name.h"
#include "game/game_folder.h"

namespace km {

// The mod's folders installed now: its plain entries present as folders (catalog order), then the
// AddOns folders matching its patterns (byte order).
std::vector<std::string> resolve_mod_folders(const AddonPaths& paths, const CatalogMod& mod);

// The mod's folders installed now: those of resolve_mod_folders, then those of `recorded` (the
// folders its installed release put there, from its record) that are plain names and folders in
// AddOns, in the record's order.
std::vector<std::string> owned_mod_folders(const AddonPaths& paths, const CatalogMod& mod,
                                           const std::vector<std::string>& recorded);

// The installed folders that leave AddOns without a replacement: not among the new folders, and
// switched off or matched by one of the mod's patterns.
std::vector<std::string> folders_to_set_aside(const std::vector<std::string>& installed,
                                              const std::vector<std::string>& new_folders,
                                              const std::vector<std::string>& skip_list, const CatalogMod& mod);

// The mod's main folder: its `toc`, else its first `folders` entry as written, else empty.
std::string main_folder_of(const CatalogMod& mod);

// The first "/"-separated part of a path (the whole path without "/").
std::string_view first_part(std::string_view path);

}  // namespace km
