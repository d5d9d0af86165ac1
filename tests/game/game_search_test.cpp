#include "game/game_search.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "game_test_support.h"

namespace km {
namespace {

using game_test::make_dirs;
using game_test::TempDir;
using game_test::write_text;

std::vector<std::string> names_of(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename().string());
  return names;
}

TEST(GameSearch, FlavorFoldersComeInRankOrderThenByName) {
  TempDir tmp;
  const auto root = tmp.path() / "World of Warcraft";
  for (const char* name : {"_retail_", "_xptr_", "_classic_", "_ptr_", "_classic_era_", "_forever_beta_", "___",
                           "_forever_", "_classic_beta_", "__", "_a", "Interface_", "Data"})
    make_dirs(root / name);
  write_text(root / "_file_", "not a folder");
  std::filesystem::create_directory_symlink(root / "_retail_", root / "_linked_");

  EXPECT_EQ(names_of(flavor_dirs(root)),
            (std::vector<std::string>{"_classic_beta_", "_forever_", "_forever_beta_", "_classic_era_", "_classic_",
                                      "_retail_", "___", "_linked_", "_ptr_", "_xptr_"}));
}

TEST(GameSearch, RankList) {
  const std::pair<const char*, int> ranks[] = {{"_classic_beta_", 0}, {"_forever_", 1}, {"_forever_beta_", 2},
                                               {"_classic_era_", 3},  {"_classic_", 4},  {"_retail_", 5},
                                               {"_ptr_", 6},          {"_Retail_", 6}};
  for (const auto& [name, rank] : ranks) EXPECT_EQ(flavor_rank(name), rank) << name;
}

TEST(GameSearch, FlavorFolderGivenDirectlyIsTheOnlyResult) {
  TempDir tmp;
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
  EXPECT_FALSE(is_flavor_dir(tmp.path() / "missing" / "_retail_"));
  write_text(tmp.path() / "_plain_file_", "");
  EXPECT_FALSE(is_flavor_dir(tmp.path() / "_plain_file_"));
}

struct DatabaseCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> roots;
};

using namespace std::string_literals;

const DatabaseCase kDatabaseCases[] = {
    {"applications_path_with_bytes_around", "\x0a\x1f\x12\x00/Applications/World of Warcraft/_retail_/Wow.app\x00\x05"s,
     {"/Applications/World of Warcraft"}},
    {"drive_letter_backslashes", "\x08\x12" "D:\\Games\\World of Warcraft\\\x00"s, {"D:/Games/World of Warcraft"}},
    {"drive_letter_nearest_to_the_name", "\x01" "C:/old|E:\\World of Warcraft\x02"s, {"E:/World of Warcraft"}},
    {"earliest_marker_wins", "\x01/Volumes/Data/Users/me/Games/World of Warcraft/_classic_\x02"s,
     {"/Volumes/Data/Users/me/Games/World of Warcraft"}},
    {"users_path", "\x11/Users/me/Games/World of Warcraft\x11"s, {"/Users/me/Games/World of Warcraft"}},
    {"no_marker_no_path", "\x01/opt/World of Warcraft\x02"s, {}},
    {"cut_right_after_the_name", "\x01/Volumes/Games/World of Warcraft Classic/x\x02"s, {"/Volumes/Games/World of Warcraft"}},
    {"bytes_above_ascii_split_runs", "/Volumes/A\xC3\xA9/World of Warcraft\x7f/Volumes/B/World of Warcraft"s,
     {"/Volumes/B/World of Warcraft"}},
    {"repeats_dropped_case_variants_kept",
     "\x01/Applications/World of Warcraft\x02/Volumes/X/World of Warcraft\x03/Applications/World of Warcraft/_retail_\x04"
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
  explicit WorkingDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(GameSearch, FindGameDirJoinsDatabaseAndFixedRootsEachKeyOnce) {
  TempDir tmp;
  WorkingDirectory cwd(tmp.path());
  make_dirs("C:/Games/World of Warcraft/_retail_");
  make_dirs("C:/Games/World of Warcraft/_classic_beta_");
  make_dirs("c:/games/world of warcraft/_classic_era_");  // same key as the database's root
  make_dirs(tmp.path() / "Home/Applications/World of Warcraft/_classic_");
  write_text(tmp.path() / "product.db",
             "\x0a\x02" "C:\\Games\\World of Warcraft\\_retail_\\Wow.exe\x00\x07/Volumes/Gone/World of Warcraft\x00"s);

  GameSearchPlaces places;
  places.launcher_db = tmp.path() / "product.db";
  places.fixed_roots = {"c:/games/world of warcraft", tmp.path() / "missing/World of Warcraft",
                        tmp.path() / "Home/Applications/World of Warcraft"};

  EXPECT_EQ(find_game_dir(places), (std::vector<std::filesystem::path>{
                                       "C:/Games/World of Warcraft/_classic_beta_",
                                       "C:/Games/World of Warcraft/_retail_",
                                       tmp.path() / "Home/Applications/World of Warcraft/_classic_",
                                   }));
}

TEST(GameSearch, NothingFoundIsAnEmptyList) {
  TempDir tmp;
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
    game_test::ScopedEnv home("HOME", "/home/someone");
    const GameSearchPlaces places = default_game_search_places();
    EXPECT_EQ(places.launcher_db, "/Users/Shared/Battle.net/Agent/product.db");
    EXPECT_EQ(places.fixed_roots, (std::vector<std::filesystem::path>{
                                      "/Applications/World of Warcraft",
                                      "/home/someone/Applications/World of Warcraft"}));
  }
  {
    game_test::ScopedEnv home("HOME", "");
    EXPECT_EQ(default_game_search_places().fixed_roots,
              (std::vector<std::filesystem::path>{"/Applications/World of Warcraft", "Applications/World of Warcraft"}));
  }
  {
    game_test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(default_game_search_places().fixed_roots,
              std::vector<std::filesystem::path>{"/Applications/World of Warcraft"});
  }
}

}  // namespace
}  // namespace km
