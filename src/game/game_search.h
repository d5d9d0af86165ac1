// Finding the game's flavor folders on this computer: the launcher's database, two fixed install
// folders, and the flavor folders inside each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km {

// Where the search looks. The shipped program always uses default_game_search_places(); tests pass
// their own folders.
struct GameSearchPlaces {
  std::filesystem::path launcher_db;                    // read as bytes, never parsed
  std::vector<std::filesystem::path> fixed_roots;       // tried after the database's paths
};

inline constexpr std::string_view kLauncherDatabasePath = "/Users/Shared/Battle.net/Agent/product.db";
inline constexpr std::string_view kApplicationsInstallPath = "/Applications/World of Warcraft";
inline constexpr std::string_view kHomeInstallSuffix = "Applications/World of Warcraft";

// The launcher database, "/Applications/World of Warcraft" and, when HOME is set,
// "$HOME/Applications/World of Warcraft".
GameSearchPlaces default_game_search_places();

// Position of a flavor folder name in the rank list (0 for "_classic_beta_" ... 6 for any other).
int flavor_rank(std::string_view folder_name);

// True for a folder (links followed) whose name starts and ends with "_" (3 bytes or more), or that
// holds an `Interface` or a `WTF` folder.
bool is_flavor_dir(const std::filesystem::path& path);

// The root itself when it is a flavor folder, else its flavor subfolders in rank order, then by name.
std::vector<std::filesystem::path> flavor_dirs(const std::filesystem::path& root);

// The install folders named in the launcher database's bytes, in order of appearance, each once.
std::vector<std::string> install_roots_from_launcher_db(std::string_view bytes);

// Every flavor folder found through the search places, root by root.
std::vector<std::filesystem::path> find_game_dir(const GameSearchPlaces& places);
std::vector<std::filesystem::path> find_game_dir();

}  // namespace km
