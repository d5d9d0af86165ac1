// The page's two game folder commands.
#pragma once

#include <string_view>

#include "core/json_read.h"
#include "core/result.h"
#include "game/game_search.h"

namespace km {

struct AppState;

// game_info: the stored folder, whether it exists, the folders found on this computer, the current
// folder's flavor, the catalog address given (the catalog code resolves it), the version, the
// three switches, the folder the game folder picker starts at without a game folder, why a stored
// folder that is not found cannot be used when that is what keeps it from being found, whether this
// is the player's first start, and the home folder. Never fails.
Result<ordered_json> game_info_command(AppState& state, std::string_view catalog_url);
// set_game_dir {path, force}: stores the flavor folder the picked folder stands for and replies its
// candidate; another known flavor is refused unless `force` is true, and a folder whose path holds a
// name that is not UTF-8 text is refused with the reason.
Result<ordered_json> set_game_dir_command(AppState& state, const json& args);

// game_info's reply with its keys in their order, the search places given (tests use their own).
ordered_json game_info_reply(AppState& state, const GameSearchPlaces& places, std::string_view catalog_url);

}  // namespace km
