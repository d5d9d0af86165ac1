#include "app/app_main.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/files.h"
#include "core/instance_lock.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/test_home.h"

namespace km {
namespace {

TEST(CommandLine, ChoosesTheSelftestVersionHelpOrWindowAndRefusesUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    LaunchChoice expected;
  };
  const LaunchChoice window{};
  const std::vector<Case> cases = {
      {{"kelvors-mods"}, window},
      {{"kelvors-mods", "--selftest"}, {true, "kelvors-mods-selftest.txt", std::nullopt}},
      {{"kelvors-mods", "--selftest", "/tmp/report.txt"}, {true, "/tmp/report.txt", std::nullopt}},
      {{"kelvors-mods", "--selftest", "r.txt", "http://127.0.0.1:9/catalog.json"},
       {true, "r.txt", "http://127.0.0.1:9/catalog.json"}},
      {{"kelvors-mods", "--selftest", "r.txt", "http://127.0.0.1:9/c.json", "ignored", "also"},
       {true, "r.txt", "http://127.0.0.1:9/c.json"}},
      // After --selftest as before it: --help and --version (and their short forms) are answered, any
      // other option is refused, and none of them is taken for the report path or the address.
      {{"kelvors-mods", "--selftest", "--version"}, {.version = true}},
      {{"kelvors-mods", "--selftest", "--help"}, {.help = true}},
      {{"kelvors-mods", "--selftest", "-h"}, {.help = true}},
      {{"kelvors-mods", "--selftest", "r.txt", "http://127.0.0.1:9/c.json", "-V"}, {.version = true}},
      {{"kelvors-mods", "--selftest", "--nope", "r.txt"}, {.unknown_option = "--nope"}},
      {{"kelvors-mods", "--selftest", "r.txt", "--automation"}, {.unknown_option = "--automation"}},
      {{"kelvors-mods", "--selftest", "-"}, {.unknown_option = "-"}},
      {{"kelvors-mods", "--automation"}, window},
      {{"kelvors-mods", "a-path", "two words"}, window},
      {{}, window},
      // Answered at once, wherever they stand after the program.
      {{"kelvors-mods", "--version"}, {.version = true}},
      {{"kelvors-mods", "--help"}, {.help = true}},
      {{"kelvors-mods", "--automation", "--help", "--version"}, {.help = true}},
      {{"kelvors-mods", "--nope", "--version"}, {.version = true}},
      {{"kelvors-mods", "-h"}, {.help = true}},
      {{"kelvors-mods", "-V"}, {.version = true}},
      {{"kelvors-mods", "-V", "--help"}, {.version = true}},
      // Anything else that looks like an option is refused, the first one named.
      {{"kelvors-mods", "--SELFTEST"}, {.unknown_option = "--SELFTEST"}},
      {{"kelvors-mods", "-selftest"}, {.unknown_option = "-selftest"}},
      {{"kelvors-mods", "--selftest "}, {.unknown_option = "--selftest "}},
      {{"kelvors-mods", "--selftest=1"}, {.unknown_option = "--selftest=1"}},
      {{"kelvors-mods", "--automation", "--selftest"}, {.unknown_option = "--selftest"}},
      {{"kelvors-mods", "-v", "-H"}, {.unknown_option = "-v"}},
      {{"kelvors-mods", "-"}, {.unknown_option = "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse_command_line(c.args), c.expected);
  }
}

// Runs the work posted to the main thread until the loop is asked to end; false when no one asks
// within two minutes.
bool run_until_exit_requested(km::testing::FakeShell& shell) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (shell.exit_requests() == 0) {
    if (shell.run_posted() > 0) continue;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A window backend whose user "logs out" (SIGTERM) while it runs: the loop must be asked to end
// and the exit handling must run, as for a normal quit.
class LogoutWindowApp final : public WindowApp {
 public:
  int run(const WindowHooks& hooks) override {
    static km::testing::FakeShell shell;
    hooks.on_loop_started(shell);
    bool saved = false;
    hooks.on_command("set_beta", {{"on", true}}, [&](Result<CommandValue> reply) { saved = reply.ok(); });
    if (!saved) return 10;
    if (hooks.on_command("nope", json::object(), [](Result<CommandValue>) {})) return 11;
    std::raise(SIGTERM);
    if (!run_until_exit_requested(shell)) return 12;
    return 3;  // the loop's own exit code ends the process
  }
};

Result<std::unique_ptr<WindowApp>> make_logout_app(int, char**) {
  return std::unique_ptr<WindowApp>(std::make_unique<LogoutWindowApp>());
}

TEST(AppMainDeathTest, TerminateSignalIsANormalQuit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same path in the re-run child and here.
  const auto home = std::filesystem::temp_directory_path() / ("km-core-logout-" + std::to_string(::getuid()));
  std::filesystem::remove_all(home);
  const km::testing::ScopedHome home_env(home);
  const auto data_dir = km::testing::home_data_dir(home);
  static char program[] = "kelvors-mods";
  static char* argv[] = {program, nullptr};
  EXPECT_EXIT(app_main(1, argv, make_logout_app), ::testing::ExitedWithCode(3), "");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "running.marker"));  // no false "did not close normally"
  EXPECT_FALSE(std::filesystem::exists(data_dir / "last-crash.txt"));
  EXPECT_FALSE(std::filesystem::exists(home / "Library"));
  auto settings = read_file_bytes(km::testing::home_settings_dir(home) / "settings.json");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_NE(settings->find("\"beta\": true"), std::string::npos);
  std::filesystem::remove_all(home);
}

// A quit that arrives while the start-up steps run is kept until they are done, then ends the
// application normally: no run marker is left for the next start to call an unclean exit. The
// signal is raised just before setup starts, so the quit watcher sees it during setup or after it,
// and either order must end the loop.
class QuitDuringSetupWindowApp final : public WindowApp {
 public:
  int run(const WindowHooks& hooks) override {
    static km::testing::FakeShell shell;
    std::raise(SIGTERM);
    hooks.on_loop_started(shell);
    return run_until_exit_requested(shell) ? 4 : 12;
  }
};

Result<std::unique_ptr<WindowApp>> make_quit_during_setup_app(int, char**) {
  return std::unique_ptr<WindowApp>(std::make_unique<QuitDuringSetupWindowApp>());
}

TEST(AppMainDeathTest, TerminateSignalDuringSetupIsANormalQuit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto home = std::filesystem::temp_directory_path() / ("km-app-quit-in-setup-" + std::to_string(::getuid()));
  std::filesystem::remove_all(home);
  const km::testing::ScopedHome home_env(home);
  const auto data_dir = km::testing::home_data_dir(home);
  static char program[] = "kelvors-mods";
  static char* argv[] = {program, nullptr};
  EXPECT_EXIT(app_main(1, argv, make_quit_during_setup_app), ::testing::ExitedWithCode(4), "");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "running.marker"));
  std::filesystem::remove_all(home);
}

// Every file under `root` with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    files[name] = entry.is_regular_file() ? read_file_bytes(entry.path()).value() : "(folder)";
  }
  return files;
}

// The lock is taken before the crash check and before an interrupted operation is finished: while
// another copy holds it, a start reads, writes and recovers nothing, says that the program already
// runs (the window backend cannot reach the running copy) and ends with status 0. Once that copy is
// gone, even by a kill -9, the next start runs at once and does both.
TEST(AppMainDeathTest, ASecondStartRecoversNothingAndTheStartAfterAKillDoes) {
  // The statement runs in a fork of this process: the copy holding the lock is started once.
  GTEST_FLAG_SET(death_test_style, "fast");
  km::testing::TempDir tmp;
  const auto home = tmp.path() / "home";
  const km::testing::ScopedHome home_env(home);
  const auto data_dir = km::testing::home_data_dir(home);
  const std::string dead_marker = "0.1.22 pid 999999999";
  std::filesystem::create_directories(data_dir / "operations");
  ASSERT_TRUE(write_file(data_dir / "running.marker", dead_marker).ok());
  // What a kill left of a record update: the next real start removes it.
  ASSERT_TRUE(write_file(data_dir / "operations" / "kelvors-ledger.json.tmp.1", "{").ok());

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const char held = take_instance_lock(data_dir).state == InstanceLockState::Held ? 'H' : '-';
    (void)!::write(ends[1], &held, 1);
    for (;;) ::pause();
  }
  char held = 0;
  ASSERT_EQ(::read(ends[0], &held, 1), 1);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_EQ(held, 'H');
  const auto before = files_under(home);

  static char program[] = "kelvors-mods";
  static char* argv[] = {program, nullptr};
  EXPECT_EXIT(app_main(1, argv, make_headless_window_app), ::testing::ExitedWithCode(0),
              "^Kelvor's Mods is already running, and its window is open\\.\n$");
  EXPECT_EQ(files_under(home), before);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EXIT(app_main(1, argv, make_headless_window_app), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(data_dir / "operations" / "kelvors-ledger.json.tmp.1"));
  EXPECT_EQ(read_file_bytes(data_dir / "unclean-exit.txt").value(), dead_marker);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "running.marker"));
}

// A start that cannot write its data folder ends before it writes anything, with the reason on the
// standard error (the message window says the same) and status 1, and records no crash.
TEST(AppMainDeathTest, AStartThatCannotWriteItsDataFolderSaysWhyAndEndsWithStatus1) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder: run as an unprivileged user";
  // The statement runs in a fork of this process, in the same temporary folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  km::testing::TempDir tmp;
  const auto home = tmp.path() / "home";
  const auto data_home = km::testing::home_data_dir(home).parent_path();
  std::filesystem::create_directories(data_home);
  ::chmod(data_home.c_str(), 0555);
  const km::testing::ScopedHome home_env(home);
  const auto before = files_under(tmp.path());
  static char program[] = "kelvors-mods";
  static char* argv[] = {program, nullptr};
  const std::string said =
      "^Kelvor's Mods can't start: it can't write to its data folder\\.\n"
      "The data folder " +
      (data_home / "com\\.kelvorsmods\\.app").string() +
      " does not exist yet and cannot be made: " + data_home.string() +
      " is read-only for you \\(mode 0555\\)\\. To make it writable, run this in a terminal:\n"
      "  chmod -R u\\+rwX '" +
      data_home.string() + "'\nThen start Kelvor's Mods again\\.\n$";
  EXPECT_EXIT(app_main(1, argv, make_headless_window_app), ::testing::ExitedWithCode(1), said);
  EXPECT_EQ(files_under(tmp.path()), before);  // no folder, no marker, no crash record
  ::chmod(data_home.c_str(), 0755);
}

// A backend whose start waits to hand over (the running copy does not answer) for twenty seconds.
class HandOverWaitsApp final : public WindowApp {
 public:
  int run(const WindowHooks&) override { return 5; }
  AppIdClaim claim_app_id(bool) override {
    std::raise(SIGINT);
    for (int i = 0; i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return AppIdClaim::HandedOver;
  }
};

Result<std::unique_ptr<WindowApp>> make_hand_over_waits_app(int, char**) {
  return std::unique_ptr<WindowApp>(std::make_unique<HandOverWaitsApp>());
}

// Ctrl-C while a start waits to hand over ends it at once, as the signal's default would: nothing
// has been written yet.
TEST(AppMainDeathTest, AQuitWhileWaitingToHandOverEndsTheStartAtOnce) {
  GTEST_FLAG_SET(death_test_style, "fast");
  km::testing::TempDir tmp;
  km::testing::ScopedEnv home_env("HOME", (tmp.path() / "home").string());
  static char program[] = "kelvors-mods";
  static char* argv[] = {program, nullptr};
  EXPECT_EXIT(app_main(1, argv, make_hand_over_waits_app), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "home"));
}

}  // namespace
}  // namespace km
