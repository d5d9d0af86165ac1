// Every text the game folder subsystem shows to the user.
#pragma once

#include <string>
#include <string_view>

namespace km::game_texts {

inline constexpr std::string_view kPickGameFolderFirst = "Pick your game folder first.";

inline std::string game_folder_gone(std::string_view dir) {
  return "The game folder " + std::string(dir) + " is not there any more. Pick it again.";
}

// A game folder whose path holds a folder name that is not UTF-8 text (game_paths::UnreadableName):
// `path` and `parent` as display text, `readable` the name as far as it reads.
inline std::string unreadable_folder_name(std::string_view path, std::string_view parent, std::string_view readable) {
  return "The app cannot use " + std::string(path) + ": the name of the folder \"" + std::string(readable) +
         "...\" in " + std::string(parent) + " is not UTF-8 text. Rename that folder, then pick the game folder again.";
}

inline std::string not_a_game_folder(std::string_view picked) {
  return std::string(picked) +
         " does not look like a World of Warcraft folder. Pick the World of Warcraft folder or the "
         "_classic_beta_ folder inside it.";
}

// `version_part` is " (version {v})" or empty.
inline std::string other_flavor_refused(std::string_view label, std::string_view version_part) {
  return "That folder has " + std::string(label) + std::string(version_part) +
         ", not VoD Ezuvove. Kelvor's mods are made for VoD Ezuvove. Pick its folder instead (usually "
         "World of Warcraft/_classic_beta_).";
}

inline std::string version_part(std::string_view version) { return " (version " + std::string(version) + ")"; }

inline constexpr std::string_view kRetailLabel = "World of Warcraft (Retail)";
inline constexpr std::string_view kClassicEraLabel = "WoW Classic Era";
inline constexpr std::string_view kClassicLabel = "WoW Classic";

}  // namespace km::game_texts
