// The chosen game folder turned into the folders add-on work needs, and the mapping of a folder the
// user picked to the flavor folder it stands for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "game/game_search.h"

namespace km {

struct AppState;

// The two folders of add-on work.
struct AddonPaths {
  std::filesystem::path addons_dir;  // the game folder's Interface/AddOns (see addons_path)
  std::filesystem::path data_dir;    // the application's data folder (staging, backups, ...)
};

// The game folder's Interface/AddOns folder as the game has it, each of the two names in any ASCII
// case (game_paths::folder_in_any_case): the game reads add-ons from the folder it finds, and a
// second one in other letters would hide the player's own add-ons from it. Where a level does not
// exist yet, its name as written here, which an install then makes.
std::filesystem::path addons_path(const std::filesystem::path& game_dir);

// The check every add-on operation makes first: the AddonPaths, or a sentence telling the user
// what to do ("Pick your game folder first." / "The game folder {dir} is not there any more. ...").
Result<AddonPaths> require_game_dir(AppState& state);

// When a game folder's text (a picked path, the stored setting) stands for a folder whose path holds
// a name that is not UTF-8 text (game_paths::folder_behind_display_text), why the app cannot use
// it, as GameCandidate::unusable says; none otherwise.
std::optional<std::string> unusable_game_dir_text(std::string_view text);

// The flavor folder a picked folder stands for (its AddOns or Interface folder, the flavor folder
// itself, or the install folder above it), or none.
std::optional<std::filesystem::path> resolve_picked_folder(const std::filesystem::path& picked);

// Setup's adoption: the display text of the one VoD Ezuvove flavor folder found on this computer,
// or none when there is no such folder or more than one (a folder the app cannot use is not
// counted).
std::optional<std::string> find_single_forever_folder(const GameSearchPlaces& places);
std::optional<std::string> find_single_forever_folder();

}  // namespace km
