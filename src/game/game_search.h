// Finding the game's flavor folders on this computer: the launcher's database, two fixed install
// folders, the Wine prefixes Linux players run the game in, and the flavor folders inside each.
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
  std::filesystem::path launcher_db;               // read as bytes, never parsed
  std::vector<std::filesystem::path> fixed_roots;  // tried after the database's paths
  // Wine prefixes, tried after the fixed roots; a "*" component stands for each folder at that level.
  std::vector<std::filesystem::path> wine_prefix_patterns;
  // Where the game folder picker opens when no Wine prefix place holds a game; empty for none.
  std::filesystem::path home;
};

inline constexpr std::string_view kLauncherDatabasePath = "/Users/Shared/Battle.net/Agent/product.db";
inline constexpr std::string_view kApplicationsInstallPath = "/Applications/World of Warcraft";
inline constexpr std::string_view kHomeInstallSuffix = "Applications/World of Warcraft";

// Inside a Wine prefix: the Windows install folders, then the Windows launcher's database (whose
// Windows paths are mapped into the prefix).
inline constexpr std::string_view kPrefixInstallPaths[] = {"drive_c/Program Files (x86)/World of Warcraft",
                                                           "drive_c/Program Files/World of Warcraft"};
inline constexpr std::string_view kPrefixLauncherDatabasePath = "drive_c/ProgramData/Battle.net/Agent/product.db";

// The launcher database, "/Applications/World of Warcraft" and, when HOME is set,
// "$HOME/Applications/World of Warcraft"; then, when HOME is set and not empty, the Wine prefixes of
// platform::kHomeWinePrefixPatterns under it, and HOME as the picker's home.
GameSearchPlaces default_game_search_places();

// The folder the game folder picker opens at when no game folder is set. A Wine prefix place is a
// pattern's part before its "*" level (~/Games, ~/.wine, .../steamapps/compatdata): the first place
// that exists, when one of the `found` flavor folders lies inside it; else the home folder, which is
// where a player who keeps the game elsewhere starts looking (a Steam that holds no game would
// otherwise show its list of numbered prefixes). Empty when there is no home either.
std::filesystem::path folder_picker_start(const GameSearchPlaces& places,
                                          const std::vector<std::filesystem::path>& found);

// The folders a pattern names: the pattern itself when it has no "*" component, else each folder
// (links followed) at that level, in byte order of the names, with the rest of the pattern after it.
// Nothing below the "*" level is listed.
std::vector<std::filesystem::path> expand_prefix_pattern(const std::filesystem::path& pattern);

// A Windows path from a prefix's launcher database ("C:/Program Files/World of Warcraft") inside
// the prefix: drive C is its drive_c folder, any other drive its dosdevices link ("d:"). None
// for a path without a drive letter.
std::optional<std::filesystem::path> map_into_prefix(const std::filesystem::path& prefix,
                                                     std::string_view windows_path);

// Position of a flavor folder name in the rank list (0 for "_classic_beta_" ... 6 for any other).
int flavor_rank(std::string_view folder_name);

// True for a folder (links followed) whose name starts and ends with "_" (3 bytes or more), or that
// holds an `Interface` or a `WTF` folder (either name in any ASCII case).
bool is_flavor_dir(const std::filesystem::path& path);

// The root itself when it is a flavor folder, else its flavor subfolders in rank order, then by name.
std::vector<std::filesystem::path> flavor_dirs(const std::filesystem::path& root);

// The install folders named in the launcher database's bytes, in order of appearance, each once.
std::vector<std::string> install_roots_from_launcher_db(std::string_view bytes);

// Every flavor folder found through the search places, root by root: the launcher database's
// install folders, the fixed roots, then for each Wine prefix its database's install folders and
// its two Windows install folders.
std::vector<std::filesystem::path> find_game_dir(const GameSearchPlaces& places);
std::vector<std::filesystem::path> find_game_dir();

}  // namespace km
