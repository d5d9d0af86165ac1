/*
 * Checks where the app looks for the game and in what order it lists what it finds. The search
 * goes from places (the launcher's database, fixed folders and Wine prefixes under the home) to
 * install roots, and from each root to its flavor folders by rank. Smaller tests cover the
 * ranking, the reading of the database and the mapping of drive letters; the tables then run the
 * whole search on folder trees laid out in a temporary home. Adoption of a single folder and the
 * start of the folder picker build on the same search. The order of results matters throughout, so
 * whole lists are compared.
 */
#include "game/game_search.h"

#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "game/game_folder.h"
#include "game_test_support.h"

namespace km {
namespace {

using game_test::make_dirs;
using game_test::TempDir;
using game_test::write_text;

// Keeps the last part of each path, so that a failed order check prints short names.
std::vector<std::string> names_of(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename().string());
  return names;
}

TEST(GameSearch, FlavorFoldersComeInRankOrderThenByName) {
  TempDir tmp;
  const auto root = tmp.path() / "World of Warcraft";
  // Made in mixed order, with names that must not count: "Data", "Interface_", "_a" and "__" lack
  // an opening or closing underscore or have nothing between the two. "___" is the shortest name
  // that passes.
  for (const char* name : {"_retail_", "_xptr_", "_classic_", "_ptr_", "_classic_era_", "_forever_beta_", "___",
                           "_forever_", "_classic_beta_", "__", "_a", "Interface_", "Data"})
    make_dirs(root / name);
  write_text(root / "_file_", "not a folder");
  // A link to a folder counts as a flavor folder under its own name, while the plain file above
  // does not count despite its underscores.
  std::filesystem::create_directory_symlink(root / "_retail_", root / "_linked_");

  // Ranked names come first and the rest follow by bytes: "___" is ahead of "_linked_" because '_'
  // is 0x5F and 'l' is 0x6C. Directory iteration promises no order, so the search has to sort.
  EXPECT_EQ(names_of(flavor_dirs(root)),
            (std::vector<std::string>{"_classic_beta_", "_forever_", "_forever_beta_", "_classic_era_", "_classic_",
                                      "_retail_", "___", "_linked_", "_ptr_", "_xptr_"}));
}

TEST(GameSearch, RankList) {
  // The names with a rank of their own take 0 to 5, and others share 6, where the name breaks the
  // tie. Case matters here: "_Retail_" is not "_retail_" and falls to 6.
  const std::pair<const char*, int> ranks[] = {{"_classic_beta_", 0}, {"_forever_", 1}, {"_forever_beta_", 2},
                                               {"_classic_era_", 3},  {"_classic_", 4}, {"_retail_", 5},
                                               {"_ptr_", 6},          {"_Retail_", 6}};
  for (const auto& [name, rank] : ranks) EXPECT_EQ(flavor_rank(name), rank) << name;
}

TEST(GameSearch, FlavorFolderGivenDirectlyIsTheOnlyResult) {
  TempDir tmp;
  // Game, Other and _classic_beta_ count as flavor folders by themselves, through Interface, WTF
  // and the name. The _retail_ inside two of them must then not be listed as well.
  const auto with_interface = tmp.path() / "Game";
  make_dirs(with_interface / "Interface");
  make_dirs(with_interface / "_retail_");
  const auto with_wtf = tmp.path() / "Other";
  make_dirs(with_wtf / "WTF");
  const auto named = tmp.path() / "_classic_beta_";
  make_dirs(named / "_retail_");

  EXPECT_EQ(flavor_dirs(with_interface), std::vector<std::filesystem::path>{with_interface});
  EXPECT_EQ(flavor_dirs(with_wtf), std::vector<std::filesystem::path>{with_wtf});
  EXPECT_EQ(flavor_dirs(named), std::vector<std::filesystem::path>{named});
  EXPECT_TRUE(flavor_dirs(tmp.path() / "missing").empty());
  // A fitting name is not enough; the folder has to exist.
  EXPECT_FALSE(is_flavor_dir(tmp.path() / "missing" / "_retail_"));
  write_text(tmp.path() / "_plain_file_", "");
  EXPECT_FALSE(is_flavor_dir(tmp.path() / "_plain_file_"));
}

// Raw database bytes and the install folders expected from them, in the order of their first
// appearance.
struct DatabaseCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> roots;
};

using namespace std::string_literals;

// The s suffix keeps the zero bytes; a plain literal turned into a string would end at the first
// one. Literals are split before C: and D: because a hex escape takes every hex digit that
// follows, so "\x01C" would be one escape. Each path starts at a drive letter or a known folder
// and ends after "World of Warcraft": "D:\Games\World of Warcraft\" gives D:/Games/World of
// Warcraft. In the row with é, its bytes break the text in two, and the second half has no start
// left.
const DatabaseCase kDatabaseCases[] = {
    {"applications_path_with_bytes_around",
     "\x0a\x1f\x12\x00/Applications/World of Warcraft/_retail_/Wow.app\x00\x05"s,
     {"/Applications/World of Warcraft"}},
    {"drive_letter_backslashes",
     "\x08\x12"
     "D:\\Games\\World of Warcraft\\\x00"s,
     {"D:/Games/World of Warcraft"}},
    {"drive_letter_nearest_to_the_name",
     "\x01"
     "C:/old|E:\\World of Warcraft\x02"s,
     {"E:/World of Warcraft"}},
    {"earliest_marker_wins",
     "\x01/Volumes/Data/Users/me/Games/World of Warcraft/_classic_\x02"s,
     {"/Volumes/Data/Users/me/Games/World of Warcraft"}},
    {"users_path", "\x11/Users/me/Games/World of Warcraft\x11"s, {"/Users/me/Games/World of Warcraft"}},
    {"no_marker_no_path", "\x01/opt/World of Warcraft\x02"s, {}},
    {"cut_right_after_the_name",
     "\x01/Volumes/Games/World of Warcraft Classic/x\x02"s,
     {"/Volumes/Games/World of Warcraft"}},
    {"bytes_above_ascii_split_runs",
     "/Volumes/A\xC3\xA9/World of Warcraft\x7f/Volumes/B/World of Warcraft"s,
     {"/Volumes/B/World of Warcraft"}},
    {"repeats_dropped_case_variants_kept",
     "\x01/Applications/World of Warcraft\x02/Volumes/X/World of Warcraft\x03/Applications/World of "
     "Warcraft/_retail_\x04"
     "/Volumes/x/World of Warcraft\x05"s,
     {"/Applications/World of Warcraft", "/Volumes/X/World of Warcraft", "/Volumes/x/World of Warcraft"}},
    {"surrounding_spaces_trimmed", "\x01   /Users/me/World of Warcraft  \x02"s, {"/Users/me/World of Warcraft"}},
    {"empty_database", ""s, {}},
};

class LauncherDatabaseTable : public ::testing::TestWithParam<DatabaseCase> {};

TEST_P(LauncherDatabaseTable, GivesTheInstallFolders) {
  EXPECT_EQ(install_roots_from_launcher_db(GetParam().bytes), GetParam().roots);
}

INSTANTIATE_TEST_SUITE_P(GameSearch, LauncherDatabaseTable, ::testing::ValuesIn(kDatabaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Drive-letter paths are relative paths on this system, so a database entry can be made to point
// into the test's own folder by running the search from there.
class WorkingDirectory {
 public:
  // Remembers the old folder in the initializer, before the body changes it.
  explicit WorkingDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // The working directory belongs to the whole process, so it must be put back or later tests
  // would resolve relative paths elsewhere.
  ~WorkingDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(GameSearch, FindGameDirJoinsDatabaseAndFixedRootsEachKeyOnce) {
  TempDir tmp;
  // Declared after tmp so that it is destroyed first: the process leaves the temporary folder
  // before tmp itself goes away.
  WorkingDirectory cwd(tmp.path());
  make_dirs("C:/Games/World of Warcraft/_retail_");
  make_dirs("C:/Games/World of Warcraft/_classic_beta_");
  // Exists on disk but must not show up in the result. Its root differs from the database's root
  // by case alone, and the database comes first, so this spelling is dropped without a look
  // inside.
  make_dirs("c:/games/world of warcraft/_classic_era_");  // same key as the database's root
  make_dirs(tmp.path() / "Home/Applications/World of Warcraft/_classic_");
  // The first path comes with the flavor and program still attached and has to be cut back to the
  // install folder. The second names a folder that does not exist and adds nothing.
  write_text(tmp.path() / "product.db",
             "\x0a\x02"
             "C:\\Games\\World of Warcraft\\_retail_\\Wow.exe\x00\x07/Volumes/Gone/World of Warcraft\x00"s);

  GameSearchPlaces places;
  places.launcher_db = tmp.path() / "product.db";
  places.fixed_roots = {"c:/games/world of warcraft", tmp.path() / "missing/World of Warcraft",
                        tmp.path() / "Home/Applications/World of Warcraft"};

  // Rank orders the folders within a root, not across roots: _classic_ comes last here because its
  // root does. The paths keep the spelling of the root they were found through.
  EXPECT_EQ(find_game_dir(places), (std::vector<std::filesystem::path>{
                                       "C:/Games/World of Warcraft/_classic_beta_",
                                       "C:/Games/World of Warcraft/_retail_",
                                       tmp.path() / "Home/Applications/World of Warcraft/_classic_",
                                   }));
}

TEST(GameSearch, NothingFoundIsAnEmptyList) {
  TempDir tmp;
  // Neither the database nor the folder exists; both are normal on a machine without the game and
  // must not count as errors.
  GameSearchPlaces places;
  places.launcher_db = tmp.path() / "no-such.db";
  places.fixed_roots = {tmp.path() / "World of Warcraft"};
  EXPECT_TRUE(find_game_dir(places).empty());
  // A launcher database that is a folder is unreadable and skipped.
  places.launcher_db = tmp.path();
  EXPECT_TRUE(find_game_dir(places).empty());
}

TEST(GameSearch, DefaultPlaces) {
  {
    // Setting HOME makes the expected paths independent of the user running the tests. The
    // database path does not depend on it.
    game_test::ScopedEnv home("HOME", "/home/someone");
    const GameSearchPlaces places = default_game_search_places();
    EXPECT_EQ(places.launcher_db, "/Users/Shared/Battle.net/Agent/product.db");
    EXPECT_EQ(places.fixed_roots, (std::vector<std::filesystem::path>{"/Applications/World of Warcraft",
                                                                      "/home/someone/Applications/World of Warcraft"}));
  }
  {
    // An empty HOME still gives an entry, a path relative to the working directory, while an unset
    // HOME gives none.
    game_test::ScopedEnv home("HOME", "");
    EXPECT_EQ(
        default_game_search_places().fixed_roots,
        (std::vector<std::filesystem::path>{"/Applications/World of Warcraft", "Applications/World of Warcraft"}));
  }
  {
    game_test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(default_game_search_places().fixed_roots,
              std::vector<std::filesystem::path>{"/Applications/World of Warcraft"});
  }
}

// The Wine prefixes, searched through the shipped places in a fake home. Each case lays out a home
// and gives the flavor folders found, relative to it; all are VoD Ezuvove folders but `_retail_`.
struct HomeCase {
  const char* name;
  // A function rather than a list of folders, because some rows need links or a database, and
  // because the temporary home does not exist yet when the table is built.
  std::function<void(const std::filesystem::path& home)> lay_out;
  std::vector<std::string> found;
  // The folder taken without asking, or nullopt when there is none or more than one to choose
  // from.
  std::optional<std::string> adopted;
};

constexpr std::string_view kX86Install = "drive_c/Program Files (x86)/World of Warcraft";

// Builds the flavor folder's path inside a prefix, relative to the home: ".wine" gives
// ".wine/drive_c/Program Files (x86)/World of Warcraft/_classic_beta_".
std::string in_prefix(std::string_view prefix, std::string_view install = kX86Install) {
  return std::string(prefix) + "/" + std::string(install) + "/_classic_beta_";
}

void make_game(const std::filesystem::path& home, const std::string& flavor_folder) { make_dirs(home / flavor_folder); }

// One case per place, each the only one with the game: that one is adopted.
std::vector<HomeCase> each_place_alone() {
  // The folder names under the wildcards vary on purpose (battlenet, Battle-net, Gaming, 2805730,
  // 1, 7), so a search tied to one name or number would fail some rows.
  const std::pair<const char*, std::string> places[] = {
      {"lutris", in_prefix("Games/battlenet")},
      {"plain_wine_32_bit", in_prefix(".wine", "drive_c/Program Files/World of Warcraft")},
      {"bottles", in_prefix(".local/share/bottles/bottles/Battle-net")},
      {"bottles_flatpak", in_prefix(".var/app/com.usebottles.bottles/data/bottles/bottles/Gaming")},
      {"heroic", in_prefix("Games/Heroic/Prefixes/default/Battle.net")},
      {"heroic_flatpak", in_prefix(".var/app/com.heroicgameslauncher.hgl/config/heroic/Prefixes/default/Battle.net")},
      {"steam_proton", in_prefix(".local/share/Steam/steamapps/compatdata/2805730/pfx")},
      {"steam_debian", in_prefix(".steam/debian-installation/steamapps/compatdata/1/pfx")},
      {"steam_flatpak", in_prefix(".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/7/pfx")},
      {"steam_snap", in_prefix("snap/steam/common/.local/share/Steam/steamapps/compatdata/2805730/pfx")},
  };
  std::vector<HomeCase> cases;
  // The lambda copies folder because it runs long after this loop and the places array are gone.
  // The same path serves as the expected find and as the adopted folder.
  for (const auto& [name, folder] : places)
    cases.push_back({name, [folder](const auto& home) { make_game(home, folder); }, {folder}, folder});
  return cases;
}

std::vector<HomeCase> home_cases() {
  std::vector<HomeCase> cases = each_place_alone();
  // "Zeta" is expected before "alpha" because byte order puts capitals first: 'Z' is 0x5A and 'a'
  // is 0x61. An order that ignored case would fail here.
  const std::string lutris = in_prefix("Games/Zeta"), lutris_b = in_prefix("Games/alpha"), wine = in_prefix(".wine");
  cases.push_back({"two_places_at_once_none_adopted",
                   [=](const auto& home) {
                     make_game(home, wine);
                     make_game(home, lutris_b);
                     make_game(home, lutris);
                   },
                   {lutris, lutris_b, wine},  // Games/* in byte order, before ~/.wine
                   std::nullopt});
  // The folder in the Mac place is listed first but is _retail_, so the one in the Wine prefix is
  // still the single candidate for adoption.
  cases.push_back({"mac_places_come_first",
                   [=](const auto& home) {
                     make_game(home, wine);
                     make_dirs(home / "Applications/World of Warcraft/_retail_");
                   },
                   {"Applications/World of Warcraft/_retail_", wine},
                   wine});
  cases.push_back({"prefix_without_the_game",
                   [](const auto& home) {
                     // Three near misses: Program Files without the game, the launcher's folder
                     // without its database, and an install folder that holds Data but no flavor.
                     make_dirs(home / ".wine/drive_c/Program Files (x86)/Steam");
                     make_dirs(home / ".wine/drive_c/ProgramData/Battle.net/Agent");
                     make_dirs(home / "Games/notes/drive_c/Program Files/World of Warcraft/Data");
                   },
                   {},
                   std::nullopt});
  cases.push_back({"only_one_wildcard_level",
                   [](const auto& home) {
                     // battlenet lies two levels below Games where one is searched, and .wine is a
                     // prefix itself, not a folder of prefixes.
                     make_game(home, in_prefix("Games/Blizzard/battlenet"));
                     make_game(home, in_prefix(".wine/prefixes/wow"));
                   },
                   {},
                   std::nullopt});
  // The prefix's launcher database names the game on drive D (a dosdevices link out of the prefix)
  // and on drive C (found again as the prefix's own install folder, and kept once).
  const std::string on_d = ".wine/dosdevices/d:/Games/World of Warcraft/_classic_beta_";
  cases.push_back({"prefix_launcher_database",
                   [=](const auto& home) {
                     make_dirs(home / "Disk D/Games/World of Warcraft/_classic_beta_");
                     make_dirs(home / ".wine/dosdevices");
                     // Wine keeps its drives as links named by a small letter and a colon. The
                     // expected path goes through this link and not to its target, "Disk D".
                     std::filesystem::create_directory_symlink(home / "Disk D", home / ".wine/dosdevices/d:");
                     make_dirs(home / ".wine" / std::string(kX86Install) / "_retail_");
                     // The first two paths carry drive letters and are mapped into the prefix. The
                     // third is a Mac path, which has no place inside a prefix, so it must add
                     // nothing to the list.
                     write_text(home / ".wine/drive_c/ProgramData/Battle.net/Agent/product.db",
                                "\x0a\x12"
                                "D:\\Games\\World of Warcraft\\_classic_beta_\\Wow.exe\x00\x1a"
                                "C:\\Program Files (x86)\\World of Warcraft\\\x00\x02"
                                "/Users/Shared/World of Warcraft\x00"s);
                   },
                   {on_d, ".wine/drive_c/Program Files (x86)/World of Warcraft/_retail_"},
                   on_d});
  // Dead links stand at three depths: a prefix under Games, .wine itself, and the install folder
  // inside a sound prefix. Each has to be passed over without ending the search, since the one
  // real game lies in a place searched later.
  cases.push_back({"broken_links",
                   [](const auto& home) {
                     make_dirs(home / "Games");
                     std::filesystem::create_directory_symlink(home / "gone", home / "Games/broken");
                     std::filesystem::create_directory_symlink(home / "gone", home / ".wine");
                     make_dirs(home / "Games/lutris-wow/drive_c/Program Files (x86)");
                     std::filesystem::create_directory_symlink(home / "gone",
                                                               home / "Games/lutris-wow" / std::string(kX86Install));
                     make_game(home, in_prefix(".local/share/bottles/bottles/wow"));
                   },
                   {in_prefix(".local/share/bottles/bottles/wow")},
                   in_prefix(".local/share/bottles/bottles/wow")});
  return cases;
}

class WinePrefixTable : public game_test::AdoptionTest, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(WinePrefixTable, FindsAndAdoptsThroughTheShippedPlaces) {
  GetParam().lay_out(tmp.path());
  std::vector<std::filesystem::path> expected;
  for (const auto& folder : GetParam().found) expected.push_back(tmp.path() / folder);
  // Called without places, so the shipped defaults are under test, with the temporary folder as
  // the home.
  EXPECT_EQ(find_game_dir(), expected);
  // Adoption does its own search, so it is checked apart from the list: a row can find several
  // folders and still adopt one, as with a Mac _retail_ beside a Wine install.
  const std::optional<std::string> adopted = find_single_forever_folder();
  if (GetParam().adopted) {
    EXPECT_EQ(adopted, (tmp.path() / *GetParam().adopted).string());
  } else {
    EXPECT_EQ(adopted, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(GameSearch, WinePrefixTable, ::testing::ValuesIn(home_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GameSearch, WinePrefixesNeedAHomeFolder) {
  {
    game_test::ScopedEnv home("HOME", "/home/someone");
    const auto patterns = default_game_search_places().wine_prefix_patterns;
    ASSERT_FALSE(patterns.empty());
    // The slash at the end matters: without it a sibling such as /home/someoneelse would pass too.
    for (const auto& pattern : patterns) EXPECT_EQ(pattern.string().rfind("/home/someone/", 0), 0u) << pattern;
  }
  // Empty and unset are treated alike here, unlike in the fixed folders: a pattern without a home
  // would search below the working directory.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    game_test::ScopedEnv home("HOME", value);
    EXPECT_TRUE(default_game_search_places().wine_prefix_patterns.empty());
  }
}

// Where "Locate game..." opens without a game folder, through the shipped places in a fake home: each
// case lays out a home and gives the start folder, relative to it ("" for the home itself).
struct PickerCase {
  const char* name;
  std::function<void(const std::filesystem::path& home)> lay_out;
  // Names the place that holds the prefixes, such as Games, and not the prefix or the game inside
  // it.
  std::string start;
};

const std::string kSteamPlace = ".local/share/Steam/steamapps/compatdata";

// A place is chosen when a game was found through it, whatever the flavor: a Wine prefix with
// _retail_ alone is enough. If the first place that exists holds no game, the start is the home,
// even when a later place has one.
std::vector<PickerCase> picker_cases() {
  return {
      {"empty_home", [](const auto&) {}, ""},
      // Steam makes its prefixes for its own games: the game is elsewhere, and a list of numbered
      // folders is no place to start looking for it.
      {"steam_without_the_game",
       [](const auto& home) { make_dirs(home / kSteamPlace / "2275570/pfx/drive_c/Program Files (x86)/Steam"); }, ""},
      {"steam_with_the_game", [](const auto& home) { make_game(home, in_prefix(kSteamPlace + "/2805730/pfx")); },
       kSteamPlace},
      {"lutris_with_the_game", [](const auto& home) { make_game(home, in_prefix("Games/battlenet")); }, "Games"},
      {"wine_with_retail_only",
       [](const auto& home) { make_dirs(home / ".wine" / std::string(kX86Install) / "_retail_"); }, ".wine"},
      // The first place that exists decides: an empty ~/Games comes before the Steam that holds a game.
      {"first_place_holds_none",
       [](const auto& home) {
         make_dirs(home / "Games");
         make_game(home, in_prefix(kSteamPlace + "/2805730/pfx"));
       },
       ""},
      {"game_on_another_drive_of_the_prefix",
       [](const auto& home) {
         make_dirs(home / "Disk D/World of Warcraft/_classic_beta_");
         make_dirs(home / ".wine/dosdevices");
         // The game's real folder lies outside the prefix, but it is found through the prefix's
         // drive link and so counts as held by .wine.
         std::filesystem::create_directory_symlink(home / "Disk D", home / ".wine/dosdevices/d:");
         write_text(home / ".wine/drive_c/ProgramData/Battle.net/Agent/product.db",
                    "\x0a\x12"
                    "D:\\World of Warcraft\\_classic_beta_\\Wow.exe\x00"s);
       },
       ".wine"},
      {"game_only_in_the_mac_places",
       [](const auto& home) {
         // A game in the Mac place does not make the picker start there, and the .wine beside it
         // is an empty prefix, so the home remains.
         make_dirs(home / "Applications/World of Warcraft/_classic_beta_");
         make_dirs(home / ".wine/drive_c");
       },
       ""},
  };
}

class FolderPickerTable : public game_test::AdoptionTest, public ::testing::WithParamInterface<PickerCase> {};

TEST_P(FolderPickerTable, StartsAtThePlaceThatHoldsAGameElseAtHome) {
  GetParam().lay_out(tmp.path());
  const GameSearchPlaces places = default_game_search_places();
  // The picker is given the list of finds and does not search by itself, so both calls have to use
  // the same places.
  const std::filesystem::path start = folder_picker_start(places, find_game_dir(places));
  // The empty case is kept apart because joining a path with "" adds a trailing slash, and
  // "/tmp/x/" does not compare equal to "/tmp/x".
  EXPECT_EQ(start, GetParam().start.empty() ? tmp.path() : tmp.path() / GetParam().start);
}

INSTANTIATE_TEST_SUITE_P(GameSearch, FolderPickerTable, ::testing::ValuesIn(picker_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GameSearch, FolderPickerWithoutAHomeHasNoStart) {
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    game_test::ScopedEnv home("HOME", value);
    const GameSearchPlaces places = default_game_search_places();
    // An empty path says that there is no start to offer, which is how the info reply comes to
    // give null for the picker's folder.
    EXPECT_EQ(folder_picker_start(places, find_game_dir(places)), std::filesystem::path());
  }
}

TEST(GameSearch, WindowsPathsMapIntoThePrefix) {
  const std::filesystem::path prefix = "/p";
  // Drive C in either case goes to drive_c. Other drives go through dosdevices with the letter
  // made small, so "E:/Games" becomes "/p/dosdevices/e:/Games". The prefix /p need not exist, as
  // the mapping works on text.
  EXPECT_EQ(map_into_prefix(prefix, "C:/Program Files/World of Warcraft"),
            "/p/drive_c/Program Files/World of Warcraft");
  EXPECT_EQ(map_into_prefix(prefix, "c:/World of Warcraft"), "/p/drive_c/World of Warcraft");
  EXPECT_EQ(map_into_prefix(prefix, "E:/Games/World of Warcraft"), "/p/dosdevices/e:/Games/World of Warcraft");
  // A path without a drive letter gives nullopt rather than a guess, and a digit before the colon
  // does not count as a letter.
  EXPECT_EQ(map_into_prefix(prefix, "/Applications/World of Warcraft"), std::nullopt);
  EXPECT_EQ(map_into_prefix(prefix, "1:/World of Warcraft"), std::nullopt);
}

}  // namespace
}  // namespace km
