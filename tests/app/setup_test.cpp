/*
 * Runs the application's start and exit against temporary folders and checks what they leave in
 * memory and on disk. Tests lay down what an earlier run would have left, such as settings, a run
 * marker or an operation record, then hand the resolved folders and injected options to setup,
 * which fills a ProgramState. Passing that same state to handle_exit removes the run marker and
 * stops the companions, so a second setup in the same home acts as a restart. HOME has to be
 * redirected before the folders are resolved, because the paths come from the environment. The
 * last test fills the state by hand and tries the exit alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "addons/operation_record.h"
#include "app/app_commands.h"
#include "app/app_main.h"
#include "app/program_state.h"
#include "companion/companion_fixtures.h"
#include "companion/companion_launch.h"
#include "companion/companion_manager.h"
#include "core/app_state.h"
#include "core/data_dir.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/settings.h"
#include "core/text.h"
#include "game/game_test_support.h"
#include "support/fake_shell.h"
#include "support/inline_executor.h"
#include "support/recording_executor.h"
#include "support/temp_dir.h"
#include "support/test_home.h"

namespace km {
namespace {

using km::testing::FakeShell;
using km::testing::InlineExecutor;
using km::testing::RecordingExecutor;
using km::testing::ScopedEnv;
using km::testing::TempDir;

// Gives each test its own empty home, so a start sees exactly the files the test put there. The
// path helpers only compute paths and create nothing; a test that needs a folder to exist
// beforehand makes it itself.
class SetupTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return testing::home_data_dir(home_.path()); }
  std::filesystem::path settings_dir() const { return testing::home_settings_dir(home_.path()); }
  // The single folder that held both settings and data before they were split. When it exists,
  // setup uses it for both roles instead of the two folders above.
  std::filesystem::path legacy_dir() const { return home_.path() / "Library/Application Support/com.kelvorsmods.app"; }

  // Options that keep setup away from the real machine: the folder search answers `forever`, or
  // finds nothing when it is left out, and no watchdog is started.
  SetupOptions options(std::optional<std::string> forever = std::nullopt) {
    SetupOptions o;
    o.find_forever_folder = [forever] { return forever; };
    // A successful result that holds a null client, so setup gets past this step without building
    // a real one. Setup must therefore not use the client itself.
    o.make_http = [] { return Result<std::shared_ptr<HttpClient>>(std::shared_ptr<HttpClient>()); };
    o.executor = std::make_shared<RecordingExecutor>();
    o.start_watchdog = false;
    return o;
  }

  // Setup stores pointers to the state for the rest of the process, as in the application.
  ProgramState& new_state() { return *new ProgramState; }

  // The folders a start finds for this home and environment.
  static AppFolders folders() { return resolve_app_folders().value(); }

  // Declared before home_env_, whose initializer reads its path. Members are destroyed in reverse,
  // so the environment override ends before the folder goes away.
  TempDir home_;
  testing::ScopedHome home_env_{home_.path()};
};

// Every file below `root`, by its path relative to `root`, with its bytes.
std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
  // Folders themselves are not listed, so an empty folder does not show up in a comparison of two
  // results. An unreadable file ends the test through value() rather than being skipped.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), root).string()] = read_file_bytes(entry.path()).value();
  }
  return files;
}

// An ordinary restart after an unclean exit: existing settings are kept, the old marker becomes a
// crash report, and the exit then clears the new marker.
TEST_F(SetupTest, BuildsTheStateInTheDataFolder) {
  ASSERT_TRUE(std::filesystem::create_directories(data_dir()));
  ASSERT_TRUE(std::filesystem::create_directories(settings_dir()));
  ASSERT_TRUE(write_file(settings_dir() / "settings.json", R"({"game_dir": "/games/vod", "beta": true})").ok());
  // A marker still present at the start means the last run never reached handle_exit. Its version
  // differs from the running 0.1.23, so the checks below can tell the old text from the new
  // marker.
  ASSERT_TRUE(write_file(data_dir() / "running.marker", "0.1.22 pid 17").ok());

  FakeShell shell;
  ProgramState& program = new_state();
  AppState& state = program.core;
  // "/never/asked" is what the folder search would answer. If setup searched although
  // settings.json names a folder, game_dir would hold this path instead of "/games/vod".
  ASSERT_TRUE(setup(program, &shell, folders(), options("/never/asked")).ok());

  EXPECT_EQ(state.settings_dir, settings_dir());
  EXPECT_EQ(state.data_dir, data_dir());
  EXPECT_EQ(state.app_version, "0.1.23");
  EXPECT_EQ(state.shell, &shell);
  ASSERT_NE(state.executor, nullptr);
  ASSERT_NE(program.companions.manager, nullptr);
  EXPECT_FALSE(program.companions.manager->stopping);
  EXPECT_EQ(settings_snapshot(state).game_dir, "/games/vod");  // kept, not searched for
  EXPECT_FALSE(state.first_start);
  EXPECT_TRUE(settings_snapshot(state).beta);
  // The old marker's bytes are quoted inside the message, so setup has to read the marker before
  // it overwrites it with its own version and pid.
  EXPECT_EQ(state.last_crash,
            (LastCrash{"unclean", "The app did not close normally last time (run marker: 0.1.22 pid 17)."}));
  EXPECT_EQ(read_file_bytes(data_dir() / "running.marker").value(), "0.1.23 pid " + std::to_string(::getpid()));
  // Setup itself leaves the catalog empty and records no fetch time.
  EXPECT_TRUE(program.catalog.entries.empty());
  EXPECT_FALSE(program.catalog.last_fetch.has_value());

  handle_exit(program);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "running.marker"));
  EXPECT_TRUE(program.companions.manager->stopping);
}

// An unclean exit whose offer the player never answered (the message closed, the window quit) is
// offered again at the start after a clean exit; once it is answered, it is not.
TEST_F(SetupTest, AnUnansweredUncleanExitIsOfferedAgainUntilItIsAnswered) {
  ASSERT_TRUE(std::filesystem::create_directories(data_dir()));
  ASSERT_TRUE(write_file(data_dir() / "running.marker", "0.1.22 pid 17").ok());
  const LastCrash unclean{"unclean", "The app did not close normally last time (run marker: 0.1.22 pid 17)."};

  ProgramState& first = new_state();
  ASSERT_TRUE(setup(first, nullptr, folders(), options()).ok());
  EXPECT_EQ(first.core.last_crash, unclean);
  // This removes the marker, so the second start cannot learn of the crash from it. The offer has
  // to survive somewhere else on disk.
  handle_exit(first);  // a clean exit, the offer unanswered

  ProgramState& second = new_state();
  ASSERT_TRUE(setup(second, nullptr, folders(), options()).ok());
  EXPECT_EQ(second.core.last_crash, unclean);
  // The dismissal must also outlast this run, since the third start has a fresh ProgramState and
  // knows only what was stored.
  ASSERT_TRUE(dismiss_crash_command(second.core, json::object()).ok());
  handle_exit(second);

  ProgramState& third = new_state();
  ASSERT_TRUE(setup(third, nullptr, folders(), options()).ok());
  EXPECT_EQ(third.core.last_crash, std::nullopt);
  handle_exit(third);
}

TEST_F(SetupTest, FirstStartCreatesTheFolderAndAdoptsTheOneForeverFolder) {
  ProgramState& program = new_state();
  AppState& state = program.core;
  ASSERT_TRUE(setup(program, nullptr, folders(), options("/games/World of VoD/_forever_")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_EQ(state.last_crash, std::nullopt);
  // Comparing whole Settings values shows that adoption changes game_dir and leaves the other
  // fields at their defaults.
  Settings expected;
  expected.game_dir = "/games/World of VoD/_forever_";
  EXPECT_EQ(settings_snapshot(state), expected);
  EXPECT_EQ(read_file_bytes(settings_dir() / "settings.json").value(), settings_to_json(expected));
  // In an empty home, the settings go to the config home and everything else to the data home.
  const std::map<std::string, std::string> written = {
      {std::string(testing::kHomeSettingsDir) + "/settings.json", settings_to_json(expected)},
      {std::string(testing::kHomeDataDir) + "/running.marker", "0.1.23 pid " + std::to_string(::getpid())},
  };
  // An exact match on the whole home, so a stray file written anywhere by the first start fails
  // here, not just a missing one.
  EXPECT_EQ(files_below(home_.path()), written);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Library"));
  EXPECT_TRUE(state.first_start);
  handle_exit(program);

  // The next start finds the settings the first one saved: the player has been here before.
  ProgramState& next = new_state();
  // The search finds nothing this time, so first_start being false comes from the saved settings
  // file and not from a new adoption.
  ASSERT_TRUE(setup(next, nullptr, folders(), options()).ok());
  EXPECT_FALSE(next.core.first_start);
  handle_exit(next);
}

TEST_F(SetupTest, XdgVariablesNameTheFolders) {
  // Both variables have to be set before folders() is called below, since that is when the
  // environment is read. They name two different parents, which shows settings and data are placed
  // independently.
  ScopedEnv config_home("XDG_CONFIG_HOME", (home_.path() / "conf").string());
  ScopedEnv data_home("XDG_DATA_HOME", (home_.path() / "share").string());
  ProgramState& program = new_state();
  ASSERT_TRUE(setup(program, nullptr, folders(), options("/games/vod/_forever_")).ok());
  EXPECT_EQ(program.core.settings_dir, home_.path() / "conf/com.kelvorsmods.app");
  EXPECT_EQ(program.core.data_dir, home_.path() / "share/com.kelvorsmods.app");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "conf/com.kelvorsmods.app/settings.json"));
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "share/com.kelvorsmods.app/running.marker"));
  handle_exit(program);
}

// A player of an earlier build keeps the folder it made, byte for byte, and goes on using it.
TEST_F(SetupTest, AHomeWithTheLegacyFolderKeepsAndUsesIt) {
  ASSERT_TRUE(std::filesystem::create_directories(legacy_dir() / "backups/kfoo/Foo"));
  Settings earlier;
  earlier.game_dir = "/games/vod/_forever_";
  earlier.beta = true;
  ASSERT_TRUE(write_file(legacy_dir() / "settings.json", settings_to_json(earlier)).ok());
  ASSERT_TRUE(write_file(legacy_dir() / "backups/kfoo/Foo/Foo.toc", "## Version: 1.0\n").ok());
  ASSERT_TRUE(write_file(legacy_dir() / "catalog-cache.json", "{\"cached\": 1}").ok());
  // Taken before setup, so it lacks the run marker. The comparison at the end therefore also
  // requires the exit to remove the marker again.
  const std::map<std::string, std::string> before = files_below(legacy_dir());

  ProgramState& program = new_state();
  AppState& state = program.core;
  ASSERT_TRUE(setup(program, nullptr, folders(), options("/never/asked")).ok());
  EXPECT_EQ(state.settings_dir, legacy_dir());
  EXPECT_EQ(state.data_dir, legacy_dir());
  EXPECT_FALSE(state.first_start);
  EXPECT_EQ(settings_snapshot(state).game_dir, "/games/vod/_forever_");
  EXPECT_TRUE(settings_snapshot(state).beta);
  EXPECT_TRUE(std::filesystem::exists(legacy_dir() / "running.marker"));
  // Saving unchanged settings must reproduce the same bytes in the same folder. It works because
  // the file was first written with settings_to_json, the form the save is expected to use.
  ASSERT_TRUE(save_settings(state, settings_snapshot(state)).ok());
  handle_exit(program);

  EXPECT_EQ(files_below(legacy_dir()), before);
  // Neither of the newer folders may appear, or a later start would find two places that could
  // hold the player's data.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".local"));
}

// Unparsable settings do not stop the start. Setup moves the file out of the way under a new name,
// so a later save cannot overwrite what the player had.
TEST_F(SetupTest, InvalidSettingsGiveDefaultsAndTheFileIsKeptBeside) {
  ASSERT_TRUE(std::filesystem::create_directories(settings_dir()));
  ASSERT_TRUE(write_file(settings_dir() / "settings.json", "{not json").ok());
  ProgramState& program = new_state();
  AppState& state = program.core;
  ASSERT_TRUE(setup(program, nullptr, folders(), options()).ok());
  EXPECT_EQ(settings_snapshot(state), Settings{});
  EXPECT_FALSE(state.first_start);  // the file was there, only unreadable
  EXPECT_FALSE(std::filesystem::exists(settings_dir() / "settings.json"));
  int kept = 0;
  // The rest of the name varies from run to run, so the file is found by its prefix. Counting the
  // matches shows that exactly one copy was kept, with its bytes unchanged.
  for (const auto& entry : std::filesystem::directory_iterator(settings_dir())) {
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
  // The folder where the old Foo waits during an update. Foo lies here and is absent from AddOns,
  // which is the disk state after the first of the record's two moves and before the second.
  const std::filesystem::path temp = data_dir() / "backups/kmod.new";
  std::filesystem::create_directories(temp / "Foo");
  std::filesystem::create_directories(addons);
  ASSERT_TRUE(write_file(temp / "Foo/Foo.toc", "## Version: 1.0\n").ok());
  // The steps are listed in the order they run: Foo goes from AddOns to temp, then the staged Foo
  // goes into AddOns. Undoing the finished first move means carrying Foo back from temp to AddOns.
  OperationRecord record{
      "kmod",
      "install",
      {FileStep::move(addons / "Foo", temp / "Foo"), FileStep::move(data_dir() / "staging/kmod/Foo", addons / "Foo")},
      2,
      1};
  std::filesystem::create_directories(operations_dir(data_dir()));
  // Setup finds unfinished work by looking in the operations folder, so the record has to be there
  // before setup runs.
  ASSERT_TRUE(write_file(operations_dir(data_dir()) / "kmod.1-1-0.json", operation_record_to_text(record)).ok());

  ProgramState& program = new_state();
  ASSERT_TRUE(setup(program, nullptr, folders(), options()).ok());
  // The old version is back in AddOns, and the record is gone, so the next start will not try to
  // undo the same operation again.
  EXPECT_EQ(read_file_bytes(addons / "Foo/Foo.toc").value(), "## Version: 1.0\n");
  EXPECT_TRUE(std::filesystem::is_empty(operations_dir(data_dir())));
}

// A save that fails does not fail the start: the adopted folder stays in memory, and the obstacle
// on disk is left as it was.
TEST_F(SetupTest, AFailedAdoptionSaveKeepsTheFolderForThisRun) {
  std::filesystem::create_directories(settings_dir() / "settings.json");  // a folder: the save fails
  ProgramState& program = new_state();
  AppState& state = program.core;
  ASSERT_TRUE(setup(program, nullptr, folders(), options("/games/vod/_forever_")).ok());
  EXPECT_EQ(settings_snapshot(state).game_dir, "/games/vod/_forever_");
  EXPECT_TRUE(std::filesystem::is_directory(settings_dir() / "settings.json"));
}

TEST_F(SetupTest, APlainFileInPlaceOfTheDataFolderEndsTheStart) {
  // Only the parent is created, which leaves the data folder's own path free for a plain file.
  std::filesystem::create_directories(data_dir().parent_path());
  ASSERT_TRUE(write_file(data_dir(), "not a folder").ok());
  ProgramState& program = new_state();
  Status started = setup(program, nullptr, folders(), options());
  ASSERT_FALSE(started.ok());
  // The system's text for ENOTDIR, which is 20 on Linux and macOS. Setup passes the error on
  // unchanged instead of wrapping it.
  EXPECT_EQ(started.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(data_dir().parent_path() / "running.marker"));
}

TEST_F(SetupTest, AnHttpClientThatCannotBeBuiltEndsTheStartAfterTheMarker) {
  // The other options stay as usual, so the client is the one step that can fail here.
  SetupOptions o = options();
  o.make_http = [] { return Result<std::shared_ptr<HttpClient>>(err("curl could not start")); };
  ProgramState& program = new_state();
  Status started = setup(program, nullptr, folders(), o);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "curl could not start");
  // The marker is written before the client is built, and a failed setup does not take it back. No
  // handle_exit runs in this test, so the file is still there.
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "running.marker"));
}

// Setup's own adoption: it saves the adopted folder, and adopts nothing when the choice is not
// obvious.
class SetupAdoptionTest : public game_test::AdoptionTest {
 protected:
  // Leaves find_forever_folder at its default, so the application's own search runs against the
  // fixture's install folder, unlike in SetupTest where the answer is injected.
  Status run_setup() {
    SetupOptions options;
    options.make_http = [] { return Result<std::shared_ptr<HttpClient>>(std::shared_ptr<HttpClient>()); };
    options.executor = std::make_shared<InlineExecutor>();
    options.start_watchdog = false;
    return setup(program, nullptr, resolve_app_folders().value(), options);
  }
  std::filesystem::path settings_file() { return testing::home_settings_dir(tmp.path()) / "settings.json"; }
  // tmp belongs to the base fixture, so it already exists when this member is built. The override
  // is then in place before run_setup resolves the folders.
  testing::ScopedHome home_env_{tmp.path()};
  ProgramState program;
  // A reference into program, so it has to be declared after it.
  AppState& state = program.core;
};

// Two game folders are present but only _classic_beta_ qualifies, so the choice is clear. The file
// is parsed back from disk to show that the adoption was saved as well as held in memory.
TEST_F(SetupAdoptionTest, AdoptsAndSavesTheOneForeverFolder) {
  game_test::make_dirs(install / "_classic_beta_");
  game_test::make_dirs(install / "_retail_");
  ASSERT_TRUE(run_setup().ok());
  const std::string adopted = (install / "_classic_beta_").string();
  EXPECT_EQ(settings_snapshot(state).game_dir, adopted);
  auto bytes = read_file_bytes(settings_file());
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto saved = parse_settings(*bytes);
  ASSERT_TRUE(saved.ok()) << saved.error();
  Settings expected;
  expected.game_dir = adopted;
  EXPECT_EQ(*saved, expected);
}

// Both folders qualify, so setup picks neither. The absent settings file shows that it did not
// save defaults either, which leaves the choice open for the player.
TEST_F(SetupAdoptionTest, TwoForeverFoldersAdoptNoneAndSaveNothing) {
  game_test::make_dirs(install / "_classic_beta_");
  game_test::make_dirs(install / "_forever_");
  ASSERT_TRUE(run_setup().ok());
  EXPECT_EQ(settings_snapshot(state).game_dir, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// The exit handling stops the companion this application started and removes the markers.
TEST(CompanionThroughExit, TheExitHandlingStopsTheCompanionAndRemovesTheMarkers) {
  TempDir root;
  ProgramState program;
  AppState& state = program.core;
  // Setup does not run here, so the test supplies the data folder and the companion manager that
  // the exit works on.
  state.data_dir = root.path() / "data";
  program.companions.manager = std::make_shared<CompanionManager>(testing::test_config());
  testing::install_fake_companion(state.data_dir, "kfoo", "1.0");
  const std::filesystem::path record = root.path() / "record.json";
  // The --record argument names the file in which the fake companion reports its own pid. The
  // address uses an unused port so that it does not clash with another server on this machine.
  const Companion companion = testing::fake_companion("http://127.0.0.1:" + std::to_string(testing::unused_port()),
                                                      {"--record", record.string(), "--max-life", "60"});
  ASSERT_TRUE(
      start_tracked_companion(*program.companions.manager, state.data_dir, "kfoo", companion, std::nullopt).ok());
  // Waiting for the record proves that the process really started and gives the pid to check
  // later. If it never appears, the companion's log is printed to explain why.
  const auto seen = testing::wait_for_record(record);
  ASSERT_FALSE(seen.is_null()) << testing::read_text(companion_log_path(state.data_dir, "kfoo"));
  const pid_t pid = seen["pid"].get<int>();

  write_run_marker(state.data_dir, "0.1.23");
  ASSERT_TRUE(std::filesystem::exists(state.data_dir / "running.marker"));
  handle_exit(program);
  // The process has to be gone by the time handle_exit returns, as nothing here waits for it
  // afterwards. Its pid file goes too, so no later start can find a stale one.
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(std::filesystem::exists(companion_pid_path(state.data_dir, "kfoo")));
  EXPECT_FALSE(std::filesystem::exists(state.data_dir / "running.marker"));
  EXPECT_TRUE(program.companions.manager->stopping);
}

}  // namespace
}  // namespace km
