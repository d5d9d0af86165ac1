#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "addons/operation_record.h"
#include "companion/companion_manager.h"
#include "app/app_main.h"
#include "core/app_state.h"
#include "core/data_dir.h"
#include "core/files.h"
#include "core/settings.h"
#include "support/fake_shell.h"
#include "support/recording_executor.h"
#include "support/temp_dir.h"

namespace km {
namespace {

using km::testing::FakeShell;
using km::testing::RecordingExecutor;
using km::testing::ScopedEnv;
using km::testing::TempDir;

class SetupTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return home_.path() / "Library" / "Application Support" / "com.kelvorsmods.app"; }

  SetupOptions options(std::optional<std::string> forever = std::nullopt) {
    SetupOptions o;
    o.find_forever_folder = [forever] { return forever; };
    o.make_http = [] { return Result<std::shared_ptr<HttpClient>>(std::shared_ptr<HttpClient>()); };
    o.executor = std::make_shared<RecordingExecutor>();
    o.start_watchdog = false;
    return o;
  }

  // Setup stores pointers to the state for the rest of the process, as in the application.
  AppState& new_state() { return *new AppState; }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(SetupTest, BuildsTheStateInTheDataFolder) {
  ASSERT_TRUE(std::filesystem::create_directories(data_dir()));
  ASSERT_TRUE(write_file(data_dir() / "settings.json", R"({"game_dir": "/games/vod", "beta": true})").ok());
  ASSERT_TRUE(write_file(data_dir() / "running.marker", "0.1.22 pid 17").ok());

  FakeShell shell;
  AppState& state = new_state();
  ASSERT_TRUE(setup(state, &shell, options("/never/asked")).ok());

  EXPECT_EQ(state.settings_dir, data_dir());
  EXPECT_EQ(state.data_dir, data_dir());
  EXPECT_EQ(state.app_version, "0.1.23");
  EXPECT_EQ(state.shell, &shell);
  ASSERT_NE(state.executor, nullptr);
  ASSERT_NE(state.companions, nullptr);
  EXPECT_FALSE(state.companions->stopping);
  EXPECT_EQ(settings_snapshot(state).game_dir, "/games/vod");  // kept, not searched for
  EXPECT_TRUE(settings_snapshot(state).beta);
  EXPECT_EQ(state.last_crash,
            (LastCrash{"unclean", "The app did not close normally last time (run marker: 0.1.22 pid 17)."}));
  EXPECT_EQ(read_file_bytes(data_dir() / "running.marker").value(), "0.1.23 pid " + std::to_string(::getpid()));
  EXPECT_TRUE(state.catalog.empty());
  EXPECT_FALSE(state.last_catalog_fetch.has_value());

  handle_exit(state);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.marker"));
  EXPECT_TRUE(state.companions->stopping);
}

TEST_F(SetupTest, FirstStartCreatesTheFolderAndAdoptsTheOneForeverFolder) {
  AppState& state = new_state();
  ASSERT_TRUE(setup(state, nullptr, options("/games/World of VoD/_forever_")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_EQ(state.last_crash, std::nullopt);
  Settings expected;
  expected.game_dir = "/games/World of VoD/_forever_";
  EXPECT_EQ(settings_snapshot(state), expected);
  EXPECT_EQ(read_file_bytes(data_dir() / "settings.json").value(), settings_to_json(expected));
}

TEST_F(SetupTest, InvalidSettingsGiveDefaultsAndTheFileIsKeptBeside) {
  ASSERT_TRUE(std::filesystem::create_directories(data_dir()));
  ASSERT_TRUE(write_file(data_dir() / "settings.json", "{not json").ok());
  AppState& state = new_state();
  ASSERT_TRUE(setup(state, nullptr, options()).ok());
  EXPECT_EQ(settings_snapshot(state), Settings{});
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "settings.json"));
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    if (entry.path().filename().string().starts_with("settings.json.unreadable-")) {
      ++kept;
      EXPECT_EQ(read_file_bytes(entry.path()).value(), "{not json");
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(SetupTest, AnOperationTheLastRunLeftUnfinishedIsUndoneBeforeAnyCommand) {
  // The last run set Foo aside for an update and was killed before moving the new one in.
  const std::filesystem::path addons = home_.path() / "game/Interface/AddOns";
  const std::filesystem::path temp = data_dir() / "backups/kmod.new";
  std::filesystem::create_directories(temp / "Foo");
  std::filesystem::create_directories(addons);
  ASSERT_TRUE(write_file(temp / "Foo/Foo.toc", "## Version: 1.0\n").ok());
  OperationRecord record{"kmod", "install",
                         {FileStep::move(addons / "Foo", temp / "Foo"),
                          FileStep::move(data_dir() / "staging/kmod/Foo", addons / "Foo")},
                         2, 1};
  std::filesystem::create_directories(operations_dir(data_dir()));
  ASSERT_TRUE(write_file(operations_dir(data_dir()) / "kmod.1-1-0.json", operation_record_to_text(record)).ok());

  AppState& state = new_state();
  ASSERT_TRUE(setup(state, nullptr, options()).ok());
  EXPECT_EQ(read_file_bytes(addons / "Foo/Foo.toc").value(), "## Version: 1.0\n");
  EXPECT_TRUE(std::filesystem::is_empty(operations_dir(data_dir())));
}

TEST_F(SetupTest, AFailedAdoptionSaveKeepsTheFolderForThisRun) {
  std::filesystem::create_directories(data_dir() / "settings.json");  // a folder: the save fails
  AppState& state = new_state();
  ASSERT_TRUE(setup(state, nullptr, options("/games/vod/_forever_")).ok());
  EXPECT_EQ(settings_snapshot(state).game_dir, "/games/vod/_forever_");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "settings.json"));
}

TEST_F(SetupTest, APlainFileInPlaceOfTheDataFolderEndsTheStart) {
  std::filesystem::create_directories(data_dir().parent_path());
  ASSERT_TRUE(write_file(data_dir(), "not a folder").ok());
  AppState& state = new_state();
  Status started = setup(state, nullptr, options());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(data_dir().parent_path() / "running.marker"));
}

TEST_F(SetupTest, AnHttpClientThatCannotBeBuiltEndsTheStartAfterTheMarker) {
  SetupOptions o = options();
  o.make_http = [] { return Result<std::shared_ptr<HttpClient>>(err("curl could not start")); };
  AppState& state = new_state();
  Status started = setup(state, nullptr, o);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "curl could not start");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "running.marker"));
}

TEST(DataDir, HomeWhenSetElseTheUserDatabase) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(resolve_data_dir().value(), "/home/someone/Library/Application Support/com.kelvorsmods.app");
  }
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::filesystem::path from_database =
      std::filesystem::path(entry->pw_dir) / "Library" / "Application Support" / "com.kelvorsmods.app";
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(resolve_data_dir().value(), from_database);
  }
}

}  // namespace
}  // namespace km
