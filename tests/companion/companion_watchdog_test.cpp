/*
 * Drives watchdog_round through crashes, clean exits, failed relaunches and races with a user's
 * stop or start. Most tests start a real child process, wait on the real clock until it has ended,
 * then advance a manual clock and call a round by hand, so grace periods and delays pass without
 * waiting. A round leaves its results in the manager's tables: children, notes, last_exits and
 * restart_specs. The race tests run the round on a second thread and hold the launch lock to fix
 * the order of events. One test uses the real clock and a looping thread instead.
 */
#include "companion/companion_watchdog.h"

#include <gtest/gtest.h>

#include "companion/companion_launch.h"
#include "companion/companion_status.h"
#include "companion/companion_stop.h"
#include "companion_fixtures.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class Watchdog : public ::testing::Test {
 protected:
  // The manager is built from the clock, which works because clock is declared before it; members
  // are initialized in order of declaration.
  Watchdog() : manager(testing::test_config(clock)) { testing::install_fake_companion(data.path(), "kfoo"); }
  // Ends the children still running when a test finishes, while the manager and the data folder
  // still exist.
  void TearDown() override { stop_all_companions(manager, data.path()); }

  // Each call picks a new unused port, so two companions made here are not meant to share a page.
  // The given switches follow the fixed ones.
  Companion companion(std::vector<std::string> switches) {
    std::vector<std::string> args = {"--record", (data.path() / "record.json").string(), "--max-life", "60"};
    args.insert(args.end(), switches.begin(), switches.end());
    return testing::fake_companion("http://127.0.0.1:" + std::to_string(testing::unused_port()), args);
  }
  // Waits (bounded, on the real clock) until the running child has ended, without collecting it.
  void wait_child_ended(const std::string& id = "kfoo") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The lock is confined to this block so that it is free during the sleep below, when other
        // threads may need the table.
        std::lock_guard lock(manager.children.mutex);
        auto found = manager.children.value.find(id);
        // An id without a child counts as ended, so this returns at once if the start did not
        // leave one.
        if (found == manager.children.value.end()) return;
        auto ended = found->second.has_ended();
        if (ended.ok() && *ended) return;
      }
      // A fatal assertion leaves only this helper. The test is marked failed but carries on after
      // the call.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void round() { watchdog_round(manager, data.path()); }
  void advance(seconds by) { clock->advance(by); }
  std::optional<std::string> note(const std::string& id = "kfoo") {
    std::lock_guard lock(manager.notes.mutex);
    auto found = manager.notes.value.find(id);
    if (found == manager.notes.value.end()) return std::nullopt;
    return found->second;
  }
  // An entry in restart_specs means the watchdog still looks after the companion, whether it is
  // running or waiting for a relaunch. restarting() is the narrower question of whether a relaunch
  // is pending.
  bool watched() {
    std::lock_guard lock(manager.restart_specs.mutex);
    return manager.restart_specs.value.count("kfoo") > 0;
  }
  bool restarting() { return companion_status_of(manager, data.path(), "kfoo", companion({})).restarting; }
  // Waits (bounded, on the real clock) until a round has taken the id's due relaunch in hand.
  void wait_relaunch_taken(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(manager.restart_specs.mutex);
        auto found = manager.restart_specs.value.find(id);
        // The round clears restart_at before it waits for the launch lock, and that is the signal
        // used here. A missing entry does not count, so the wait then runs into the deadline. Call
        // this only when a relaunch has been scheduled, as an entry that never had a time would
        // match at once.
        if (found != manager.restart_specs.value.end() && !found->second.restart_at) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool has_child(const std::string& id) {
    std::lock_guard lock(manager.children.mutex);
    return manager.children.value.count(id) > 0;
  }

  // The order matters: manager comes last, so it is built after the clock and destroyed before the
  // data folder.
  testing::TempDir data;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  CompanionManager manager;
};

const std::string kCrash = "was stopped by signal 11 (crashed)";

// On the manual clock the stops are noticed at 10, 40, 85 and 160 s and the relaunches happen at
// 25, 70 and 145 s. All of it lies within ten minutes, so the fourth stop finds three earlier ones
// and the watchdog gives up.
TEST_F(Watchdog, ACrashingCompanionIsRestartedThreeTimesAndThenLeftStopped) {
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion({"--crash"}), std::nullopt).ok());
  wait_child_ended();
  // A child that has ended is not judged until 10 s after its start: the round at 9 s says
  // nothing, the one at 10 s acts.
  advance(seconds(9));
  round();  // within the start grace
  EXPECT_EQ(note(), std::nullopt);
  advance(seconds(1));

  // Each row holds the delay before a relaunch and the note after it. The count appears in the
  // note from the second relaunch on.
  const std::vector<std::pair<int, std::string>> relaunches = {
      {15, "The companion stopped unexpectedly (" + kCrash + ") and was restarted."},
      {30, "The companion stopped unexpectedly (" + kCrash + ") and was restarted (2 times in the last ten minutes)."},
      {60, "The companion stopped unexpectedly (" + kCrash + ") and was restarted (3 times in the last ten minutes)."},
  };
  for (const auto& [delay, restarted] : relaunches) {
    SCOPED_TRACE(delay);
    round();
    EXPECT_EQ(note(), "The companion stopped unexpectedly (" + kCrash + "). Restarting it in " + std::to_string(delay) +
                          " seconds.");
    EXPECT_TRUE(restarting());
    // One second short of the delay, to pin down the exact moment: with a delay of 15 the round at
    // 14 s starts nothing and the one at 15 s does.
    advance(seconds(delay - 1));
    round();
    EXPECT_TRUE(manager.children.value.empty());  // not due yet
    advance(seconds(1));
    round();
    EXPECT_EQ(note(), restarted);
    EXPECT_EQ(manager.children.value.size(), 1u);
    wait_child_ended();
    // Takes the relaunched child past its own start grace, so the next round judges its end.
    advance(seconds(15));
  }
  round();
  EXPECT_EQ(note(), "The companion stopped unexpectedly (" + kCrash +
                        ") 3 times in ten minutes, so it was left stopped. Its last lines are below.");
  // Giving up drops the restart entry but keeps the last exit, which the status still has to show.
  EXPECT_FALSE(watched());
  EXPECT_EQ(manager.last_exits.value["kfoo"].reason, kCrash);
}

// The first stop is noticed at 10 s and the second at 625 s, more than 600 s later. It therefore
// counts as a first stop again, with a delay of 15 seconds and not 30.
TEST_F(Watchdog, AStopOlderThanTheWindowIsForgotten) {
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion({"--crash"}), std::nullopt).ok());
  wait_child_ended();
  advance(seconds(10));
  round();
  advance(seconds(15));
  round();  // relaunched once
  wait_child_ended();
  advance(seconds(600));
  round();
  EXPECT_EQ(note(), "The companion stopped unexpectedly (" + kCrash + "). Restarting it in 15 seconds.");
}

TEST_F(Watchdog, CleanExitsStoppingAndStopsDuringASchedule) {
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion({"--exit", "0"}), std::nullopt).ok());
  wait_child_ended();
  advance(seconds(10));
  // While stopping is set a round leaves the ended child alone. The child stays in the table, so
  // the first round after the flag is cleared still reports it.
  manager.stopping = true;
  round();
  EXPECT_EQ(note(), std::nullopt);
  manager.stopping = false;
  // Exit code 0 counts as a wish to close: the child is collected, the restart entry goes and
  // nothing is scheduled.
  round();
  EXPECT_EQ(note(), "The companion closed by itself.");
  EXPECT_FALSE(watched());
  EXPECT_TRUE(manager.children.value.empty());

  // A stop while a relaunch is scheduled: nothing is relaunched.
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion({"--exit", "4"}), std::nullopt).ok());
  EXPECT_EQ(note(), std::nullopt);  // a tracked start clears the note
  wait_child_ended();
  advance(seconds(10));
  round();
  EXPECT_EQ(note(), "The companion stopped unexpectedly (exited with code 4). Restarting it in 15 seconds.");
  // The child has already ended, yet the stop succeeds. It removes the pending relaunch and the
  // note, so the round at the due time has nothing to act on.
  ASSERT_TRUE(stop_companion(manager, data.path(), "kfoo", "fake_companion").ok());
  advance(seconds(15));
  round();
  EXPECT_TRUE(manager.children.value.empty());
  EXPECT_EQ(note(), std::nullopt);
}

TEST_F(Watchdog, AFailedRelaunchIsRecordedAndTheNoteHasNoFullStop) {
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion({"--exit", "2"}), std::nullopt).ok());
  wait_child_ended();
  advance(seconds(10));
  round();
  // Without the version file the launch reports that the companion is not downloaded, which makes
  // the due relaunch fail.
  fs::remove(companion_path(data.path(), "kfoo") / ".version");
  advance(seconds(15));
  round();
  EXPECT_EQ(note(),
            "The companion stopped unexpectedly and could not be started again: The companion is not downloaded yet.");
  EXPECT_EQ(manager.last_exits.value["kfoo"].reason, "could not start again: The companion is not downloaded yet.");
  EXPECT_FALSE(manager.last_exits.value["kfoo"].clean);
  // No time passes before this round. A failed relaunch left no child to give a grace period to,
  // and it counts as a second stop, so the next delay is 30 seconds.
  round();
  EXPECT_EQ(note(),
            "The companion stopped unexpectedly (could not start again: The companion is not downloaded yet.). "
            "Restarting it in 30 seconds.");
}

TEST_F(Watchdog, ACompanionRunningFromItsPidFileCountsAsRunning) {
  SpawnSpec outside;
  outside.program = "/usr/bin/python3";
  outside.arguments = {
      "-m", "fake_companion", "--no-listen", "--record", (data.path() / "record.json").string(), "--max-life", "60"};
  outside.environment = {{"PYTHONPATH", companion_path(data.path(), "kfoo").string()}};
  ChildProcess elsewhere = std::move(spawn_process(outside)).value();
  ASSERT_FALSE(testing::wait_for_record(data.path() / "record.json").is_null());
  // Written before the tracked start, which finds this process through the file and so starts no
  // child of its own.
  testing::write_text(companion_pid_path(data.path(), "kfoo"), std::to_string(elsewhere.pid()) + "\n");
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion({}), std::nullopt).ok());
  EXPECT_TRUE(manager.children.value.empty());
  // Five rounds over 155 s go well past the start grace and the first delay, so a companion
  // wrongly taken for stopped would have left a note.
  for (int i = 0; i < 5; ++i) {
    advance(seconds(31));
    round();
  }
  EXPECT_EQ(note(), std::nullopt);
  EXPECT_TRUE(watched());
  // The manager holds no child for this process, so the test that spawned it ends it.
  elsewhere.kill_group_and_reap();
}

TEST(WatchdogLive, AShortRoundRelaunchesWithANewProcess) {
  testing::TempDir data;
  // A real clock, with no grace and no delays, so a relaunch waits only for the next rounds.
  CompanionConfig config = testing::test_config(std::make_shared<SteadyCompanionClock>());
  config.timings.watchdog_round = std::chrono::milliseconds(50);
  config.timings.start_grace = seconds(0);
  config.timings.restart_delays = {seconds(0), seconds(0), seconds(0)};
  CompanionManager manager(config);
  testing::install_fake_companion(data.path(), "kfoo");
  const fs::path record = data.path() / "record.json";
  const Companion companion = testing::fake_companion("http://127.0.0.1:" + std::to_string(testing::unused_port()),
                                                      {"--record", record.string(), "--exit", "5", "--after", "0.3"});
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion, std::nullopt).ok());
  const auto first = testing::wait_for_record(record);
  ASSERT_FALSE(first.is_null());
  // The first record has to go before the watchdog thread starts; otherwise the second wait could
  // return the old one and the two pids would be equal.
  fs::remove(record);

  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    while (!done) {
      std::this_thread::sleep_for(manager.timings().watchdog_round);
      watchdog_round(manager, data.path());
    }
  });
  const auto second = testing::wait_for_record(record);
  done = true;
  // Joined before stop_all_companions, so no round can relaunch after the stop, and before the
  // next assertion, because returning with a joinable thread ends the whole program.
  watchdog.join();
  stop_all_companions(manager, data.path());
  ASSERT_FALSE(second.is_null());
  EXPECT_NE(second["pid"], first["pid"]);
}

}  // namespace
}  // namespace km

namespace km {
namespace {

TEST_F(Watchdog, AStopThatComesFirstLeavesTheRelaunchNothingToStartAndNoNote) {
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion({"--exit", "3"}), std::nullopt).ok());
  wait_child_ended();
  advance(seconds(10));
  round();
  ASSERT_EQ(note(), "The companion stopped unexpectedly (exited with code 3). Restarting it in 15 seconds.");
  advance(seconds(15));
  const std::string log_before = testing::read_text(companion_log_path(data.path(), "kfoo"));

  // The round takes the due relaunch in hand, then waits for the launch lock, which the user's
  // stop gets first.
  auto lock = manager.launch_lock("kfoo");
  std::unique_lock held(*lock);
  // The round needs its own thread because it blocks on the launch lock that this thread holds.
  std::thread watchdog([&] { round(); });
  // Without this wait the stop could remove the entry before the round had seen it, and the race
  // would not be tested.
  wait_relaunch_taken("kfoo");
  // The holding_lock variant is for callers that already have the launch lock, as this thread
  // does.
  EXPECT_TRUE(stop_companion_holding_lock(manager, data.path(), "kfoo", "fake_companion").ok());
  held.unlock();
  watchdog.join();

  EXPECT_EQ(note(), std::nullopt);
  EXPECT_FALSE(watched());
  EXPECT_FALSE(has_child("kfoo"));
  // Nothing was started: the log of the run before was not even moved aside.
  EXPECT_EQ(testing::read_text(companion_log_path(data.path(), "kfoo")), log_before);
  EXPECT_FALSE(fs::exists(companion_prev_log_path(data.path(), "kfoo")));
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
}

// After getting the lock the round must notice that its decision belongs to the earlier run. The
// new start keeps its child and its watch, with no note claiming a restart.
TEST_F(Watchdog, ARelaunchDecidedBeforeTheUsersStopAndStartTellsTheNewStartNothing) {
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion({"--exit", "3"}), std::nullopt).ok());
  wait_child_ended();
  advance(seconds(10));
  round();
  advance(seconds(15));

  // The round takes the due relaunch in hand and waits for the launch lock, while the user stops
  // the companion and starts it again.
  auto lock = manager.launch_lock("kfoo");
  std::unique_lock held(*lock);
  std::thread watchdog([&] { round(); });
  wait_relaunch_taken("kfoo");
  EXPECT_TRUE(stop_companion_holding_lock(manager, data.path(), "kfoo", "fake_companion").ok());
  ASSERT_TRUE(start_tracked_companion_holding_lock(manager, data.path(), "kfoo", companion({}), std::nullopt).ok());
  held.unlock();
  watchdog.join();

  EXPECT_EQ(note(), std::nullopt);
  EXPECT_TRUE(watched());
  EXPECT_FALSE(restarting());
  EXPECT_TRUE(has_child("kfoo"));
}

// In manual time ka stops first and is due at 25 s, kb at 35 s. The last round begins at 25 s and
// the clock reaches 35 s while it is busy with ka. A round that read the clock once at its start
// would find kb not yet due and leave its "Restarting" note in place.
TEST_F(Watchdog, EachIdIsJudgedOnTheClockWhenItsTurnComes) {
  for (const std::string id : {"ka", "kb"}) testing::install_fake_companion(data.path(), id);
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "ka", companion({"--exit", "3"}), std::nullopt).ok());
  wait_child_ended("ka");
  advance(seconds(10));
  round();  // ka: a relaunch due in 15 s
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kb", companion({"--exit", "4"}), std::nullopt).ok());
  wait_child_ended("kb");
  advance(seconds(10));
  round();  // kb: a relaunch due in 15 s, 10 s after ka's
  ASSERT_EQ(note("kb"), "The companion stopped unexpectedly (exited with code 4). Restarting it in 15 seconds.");
  advance(seconds(5));

  // ka's relaunch is due and takes 10 s (it waits for the launch lock meanwhile); by the time kb's
  // turn comes, kb's relaunch is due too.
  auto lock = manager.launch_lock("ka");
  std::unique_lock held(*lock);
  std::thread watchdog([&] { round(); });
  wait_relaunch_taken("ka");
  // Moves the clock while the round is blocked on ka, standing in for a slow relaunch.
  advance(seconds(10));
  held.unlock();
  watchdog.join();

  EXPECT_EQ(note("ka"), "The companion stopped unexpectedly (exited with code 3) and was restarted.");
  EXPECT_EQ(note("kb"), "The companion stopped unexpectedly (exited with code 4) and was restarted.");
}

}  // namespace
}  // namespace km
