/*
 * Checks how the app tells whether the game is running: it runs a process lister, reads one name
 * per line and matches the names. The tests go from single names to whole listings and then to
 * shell scripts that stand in for the lister and fail, hang or leave children behind. The answer
 * has three states, and the two tasks built on it read CannotTell in opposite ways.
 */
#include "game/game_running.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/executor.h"
#include "game_test_support.h"
#include "support/inline_executor.h"

using km::testing::InlineExecutor;

namespace km {
namespace {

using game_test::TempDir;
using game_test::write_text;

// The last part of the path decides, after either kind of slash, with case, outer blanks and
// trailing ".exe" ignored: "wow.exe.exe" matches, while "/usr/bin/wow/bash" is just bash. The
// whole name has to match, so "wowza" and "WowError" do not.
TEST(GameRunning, ProcessNames) {
  const std::pair<const char*, bool> names[] = {
      {"/Applications/World of Warcraft/_classic_beta_/World of Warcraft Classic.app/Contents/MacOS/World of Warcraft "
       "Classic",
       true},
      {"/Applications/World of Warcraft/_retail_/World of Warcraft.app/Contents/MacOS/World of Warcraft", true},
      {"WowClassic.exe", true},
      {"Wow-64.exe", true},
      {"Wow.exe", true},
      {"WowB.exe", true},
      {"WowT.exe", true},
      {"WOW.EXE", true},
      {"C:\\Games\\World of Warcraft\\_retail_\\Wow.exe", true},
      {"  \twow \r", true},
      {"wow.exe.exe", true},
      {"wow.exe.bak", false},
      {"Wowhead Client", false},
      {"wowza", false},
      {"Battle.net", false},
      {"WowError", false},
      {"wowb2", false},
      {"/usr/bin/wow/bash", false},
      {"", false},
  };
  for (const auto& [line, matches] : names) EXPECT_EQ(is_game_process_name(line), matches) << line;
}

TEST(GameRunning, Listings) {
  // An empty listing means that nothing matched, not that the answer is unknown.
  EXPECT_EQ(game_state_from_listing(""), GameRunState::NotRunning);
  EXPECT_EQ(game_state_from_listing("launchd\nBattle.net\n"), GameRunState::NotRunning);
  EXPECT_EQ(game_state_from_listing("launchd\r\nWow.exe\r\nBattle.net\r\n"), GameRunState::Running);
  // Bytes that are not UTF-8 spoil their own line at most, and a last line without a line break
  // still counts.
  EXPECT_EQ(game_state_from_listing("bash\n\xFF\xFEwow\nWowClassic"), GameRunState::Running);
  // Names are matched per line, never across a line break.
  EXPECT_EQ(game_state_from_listing("wo\nw"), GameRunState::NotRunning);
}

class FakeListerTest : public ::testing::Test {
 protected:
  // Writes a shell script and returns a lister that runs it. The script needs its execute bits to
  // start at all, and the limit of half a second keeps the hanging scripts from holding up the
  // tests.
  ProcessLister fake_lister(const char* name, const std::string& script) {
    const auto path = tmp.path() / name;
    write_text(path, "#!/bin/sh\n" + script);
    chmod(path.c_str(), 0755);
    ProcessLister lister;
    lister.program = path;
    lister.time_limit = std::chrono::milliseconds(500);
    return lister;
  }
  TempDir tmp;
  InlineExecutor executor;
};

struct ListerCase {
  const char* name;
  const char* script;
  GameRunState state;
  bool game_running_task;          // CannotTell counts as running
  bool install_game_running_task;  // CannotTell counts as not running
};

// What a lister printed counts only if it ended well: "Wow.exe" followed by exit 1, a signal or a
// hang gives CannotTell. The end is the exit of the lister itself, not of its output: one row
// closes the output and hangs, and another exits at once while its child holds the output open for
// five seconds, far past the limit.
const ListerCase kListerCases[] = {
    {"matching_name",
     "printf 'launchd\\n/Applications/World of Warcraft/_classic_beta_/World of Warcraft Classic\\n'\n",
     GameRunState::Running, true, true},
    {"names_that_do_not_match", "printf 'launchd\\nWowhead Client\\nwowb2\\n'\n", GameRunState::NotRunning, false,
     false},
    {"empty_listing", "exit 0\n", GameRunState::NotRunning, false, false},
    {"arguments_passed", "[ \"$1\" = -axo ] && [ \"$2\" = comm= ] && [ $# -eq 2 ] && echo Wow.exe\n",
     GameRunState::Running, true, true},
    {"standard_error_ignored", "echo Wow.exe >&2\necho bash\n", GameRunState::NotRunning, false, false},
    {"failing_lister", "echo Wow.exe\nexit 1\n", GameRunState::CannotTell, true, false},
    {"lister_killed_by_a_signal", "echo Wow.exe\nkill -9 $$\n", GameRunState::CannotTell, true, false},
    {"hanging_lister", "echo Wow.exe\nsleep 30\n", GameRunState::CannotTell, true, false},
    {"lister_that_closes_its_output_and_hangs", "exec >&-\nsleep 30\n", GameRunState::CannotTell, true, false},
    {"lister_whose_child_keeps_the_output_open", "sleep 5 &\necho bash\n", GameRunState::NotRunning, false, false},
};

class ListerTable : public FakeListerTest, public ::testing::WithParamInterface<ListerCase> {};

TEST_P(ListerTable, AnswersAndTasks) {
  const ListerCase& c = GetParam();
  ProcessLister lister = fake_lister(c.name, c.script);
  lister.arguments = {"-axo", "comm="};
  // The script runs anew for each of the three checks, so a hanging row takes about 3 * 500 ms.
  EXPECT_EQ(check_game_running(lister), c.state);
  EXPECT_EQ(game_running_task(executor, lister), c.game_running_task);
  EXPECT_EQ(install_game_running_task(executor, lister), c.install_game_running_task);
}

INSTANTIATE_TEST_SUITE_P(GameRunning, ListerTable, ::testing::ValuesIn(kListerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeListerTest, ListerThatCannotStart) {
  ProcessLister missing;
  missing.program = tmp.path() / "no-such-ps";
  EXPECT_EQ(check_game_running(missing), GameRunState::CannotTell);
  // The same unknown answer comes out as true here and false below, so the two tasks cannot be
  // swapped for each other.
  EXPECT_TRUE(game_running_task(executor, missing));
  EXPECT_FALSE(install_game_running_task(executor, missing));

  write_text(tmp.path() / "not-executable", "#!/bin/sh\necho bash\n");
  ProcessLister not_executable;
  not_executable.program = tmp.path() / "not-executable";
  chmod(not_executable.program.c_str(), 0644);
  // As root the file may still run when any execute bit is set; none is.
  EXPECT_EQ(check_game_running(not_executable), GameRunState::CannotTell);
}

// A process that is gone, or a zombie nobody has reaped yet.
bool process_is_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(FakeListerTest, HungListerIsKilledWithWhatItStarted) {
  const auto pid_file = tmp.path() / "sleeper.pid";
  // The script starts a sleeper, writes down its process id and waits for it, so the lister hangs
  // with a live child.
  ProcessLister lister = fake_lister("hangs", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  // Long enough for the shell to start its child and note it even on a loaded machine.
  lister.time_limit = std::chrono::milliseconds(1000);
  EXPECT_EQ(check_game_running(lister), GameRunState::CannotTell);

  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper) << "the lister was stopped before it started its child";
  bool gone = false;
  // Waits up to 200 * 10 ms = 2 s for the kill to take effect. The sleeper would run for 30 s, so
  // it cannot have ended by itself in that time.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_is_gone(sleeper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the lister's own child still runs";
}

TEST(GameRunning, DefaultListerIsTheSystemPs) {
  const ProcessLister lister;
  EXPECT_EQ(lister.program, "/bin/ps");
  EXPECT_EQ(lister.arguments, (std::vector<std::string>{"-axo", "comm="}));
  EXPECT_EQ(lister.time_limit, std::chrono::seconds(10));
  // Comes after the checks of the defaults, so those hold even on a machine without the program.
  if (!std::filesystem::exists("/bin/ps")) GTEST_SKIP() << "no /bin/ps here";
  // The test runner is no game: the real listing works and matches nothing.
  EXPECT_EQ(check_game_running(), GameRunState::NotRunning);
}

}  // namespace
}  // namespace km
