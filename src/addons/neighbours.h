// What an operation on one mod must know of the other mods. The folders of installed mods are
// shared property: a folder that another installed mod ships (its installed record names it, or,
// for a mod installed before records were kept, its catalog folders do) is never set aside, moved
// or deleted by an operation on this one; it stays, and the answer says so. And the player's keep
// files in a folder two mods ship are kept whichever of them moves it, so every mod's keep paths
// come along.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/keep_path.h"
#include "catalog/records.h"
#include "core/mod_id.h"
#include "game/game_folder.h"

namespace km {

// The other mods of the loaded catalog, as the commands hand them to an operation on one mod.
struct OtherMods {
  std::vector<CatalogMod> mods;
};

// One mod's keep paths.
struct ModKeeps {
  ModId id;
  std::vector<KeepPath> catalog;   // as the catalog names them now
  std::vector<KeepPath> recorded;  // as its installed record names them
};

struct Neighbourhood {
  // The operation's own mod first, then the other mods of the catalog, then the mods that only a
  // record in the data folder knows.
  std::vector<ModKeeps> keeps;
  // Each folder in AddOns that another installed mod ships, with that mod's name.
  std::map<std::string, std::string> held;

  // The name of the other installed mod that ships the folder; none when no other does.
  std::optional<std::string> holder(const std::string& folder) const;
};

// Looks at AddOns and the installed records as they are now (the caller holds the locks of the
// folders it moves). `keep`: the mod's own keep paths as the catalog's check handed them out.
Neighbourhood look_around(const AddonPaths& paths, const CatalogMod& mod, std::vector<KeepPath> keep,
                          const OtherMods& others);

// Of `folders`, those another installed mod ships, and the rest.
struct SharedSplit {
  std::vector<std::string> held;
  std::vector<std::string> own;
};
SharedSplit split_held(const Neighbourhood& around, const std::vector<std::string>& folders);

}  // namespace km
