// Folders of the maker's add-ons that no current release uses, and the move that takes a named
// folder out of AddOns into the data folder on the user's request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/folder_moves.h"
#include "core/result.h"
#include "game/game_folder.h"

namespace km {

struct AppState;
struct CatalogState;

struct LeftoverFolder {
  std::string folder;
  std::string owner;                    // the owning mod's name, or "no current mod"
  std::optional<std::string> owner_id;  // the owning mod's id (not part of the reply)
  bool operator==(const LeftoverFolder&) const = default;
};

// The leftover folders in AddOns, in byte order of their names.
Result<std::vector<LeftoverFolder>> list_leftovers(AppState& state, CatalogState& catalog);

// Moves `name` from AddOns to `{data}/{label}/{name}`, replacing an earlier copy there. A name that
// is not a plain name is refused; a folder that is not there is success. The move is recorded like
// every file operation on a mod, so a kill never leaves half the folder in AddOns. On the main
// thread (`wait` false) a folder that another operation is moving right now is refused at once.
// The move goes through `files`.
Status remove_addon_folder(const AddonPaths& paths, std::string_view label, std::string_view name, bool wait = true,
                           const ModFileOps& files = shipped_file_ops());

}  // namespace km
