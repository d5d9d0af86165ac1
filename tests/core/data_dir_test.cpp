/*
 * Checks how the settings and data folders are chosen from the home folder, the two XDG variables
 * and a legacy folder in the home. app_folders_for gets these values as arguments, so most cases
 * use a temporary folder as home and leave the environment alone. The resolve functions read the
 * same values from the environment, and the last test covers them together with the fallback to
 * the user database.
 */
#include "core/data_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "support/test_home.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::home_data_dir;
using km::testing::home_settings_dir;
using km::testing::kHomeDataDir;
using km::testing::kHomeSettingsDir;
using km::testing::ScopedEnv;
using km::testing::TempDir;

TEST(DataDir, TheXdgFoldersUnlessTheHomeHoldsTheLegacyFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> config_home;
    std::optional<std::string> data_home;
    bool legacy;
    std::string settings_dir;  // below the home folder, or absolute
    std::string data_dir;
  };
  const std::string settings(kHomeSettingsDir), data(kHomeDataDir);
  // Each variable decides for its own folder only, as "one set" shows. An empty or relative value
  // counts as unset, and an existing legacy folder takes both places even when the variables are
  // set.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, false, settings, data},
      {"set", "/xdg/conf", "/xdg/data", false, "/xdg/conf/com.kelvorsmods.app", "/xdg/data/com.kelvorsmods.app"},
      {"empty", "", "", false, settings, data},
      {"relative", "conf", "./data", false, settings, data},
      {"one set", std::nullopt, "/xdg/data", false, settings, "/xdg/data/com.kelvorsmods.app"},
      {"legacy, unset", std::nullopt, std::nullopt, true, "Library/Application Support/com.kelvorsmods.app",
       "Library/Application Support/com.kelvorsmods.app"},
      {"legacy, set", "/xdg/conf", "/xdg/data", true, "Library/Application Support/com.kelvorsmods.app",
       "Library/Application Support/com.kelvorsmods.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each case, so a legacy folder made for one cannot decide the next.
    TempDir home;
    if (c.legacy) {
      ASSERT_TRUE(fs::create_directories(home.path() / "Library/Application Support/com.kelvorsmods.app"));
    }
    const AppFolders folders = app_folders_for(home.path(), c.config_home, c.data_home);
    EXPECT_EQ(folders.settings_dir, home.path() / c.settings_dir);  // an absolute path replaces the home
    EXPECT_EQ(folders.data_dir, home.path() / c.data_dir);
    // Only looked at: nothing is made, moved or copied.
    EXPECT_EQ(fs::exists(home.path() / ".config"), false);
    EXPECT_EQ(fs::exists(home.path() / ".local"), false);
    EXPECT_EQ(fs::exists(home.path() / "Library"), c.legacy);
  }
}

TEST(DataDir, AFileInThePlaceOfTheLegacyFolderIsNoLegacyFolder) {
  TempDir home;
  fs::create_directories(home.path() / "Library/Application Support");
  // The name is right but the entry is a file, so a test for mere existence would wrongly pick it.
  std::ofstream(home.path() / "Library/Application Support/com.kelvorsmods.app") << "x";
  EXPECT_EQ(app_folders_for(home.path(), std::nullopt, std::nullopt),
            (AppFolders{home_settings_dir(home.path()), home_data_dir(home.path())}));
}

TEST(DataDir, HomeAndXdgVariablesFromTheEnvironmentElseTheUserDatabase) {
  {
    // Expects that this home holds no legacy folder, which would win over the variables.
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(resolve_settings_dir().value(), home_settings_dir("/home/someone"));
    EXPECT_EQ(resolve_data_dir().value(), "/srv/data/com.kelvorsmods.app");
  }
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Computed by the same function from the real home, so the comparison holds whether or not that
  // home has a legacy folder.
  const AppFolders from_database = app_folders_for(entry->pw_dir, std::nullopt, std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  // An empty HOME has to be treated like a missing one; taken as it stands, it would give relative
  // folders.
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(resolve_app_folders().value(), from_database);
  }
}

}  // namespace
}  // namespace km
