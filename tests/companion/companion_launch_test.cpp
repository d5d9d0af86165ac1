/*
 * Launches, finds and stops real processes of a fake companion and checks what the manager and the
 * data folder hold after each step. Most tests install the fake package, launch it on a loopback
 * page and wait for the JSON record in which it reports its pid, arguments and environment. A
 * launch leaves a log, a pid file and entries in the manager's maps; a stop or a collected exit
 * removes the pid file again. Other tests write the pid file by hand, to show that a process is
 * signalled only once it is recognised as the companion. A clock moved by hand drives the cache,
 * and a recorder shows which signals were sent.
 */
#include "companion/companion_launch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "companion/companion_stop.h"
#include "companion/companion_texts.h"
#include "companion/local_client.h"
#include "companion_fixtures.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::RawListener;

// Each test gets its own data folder, clock, signal recorder and manager, so nothing carries over
// between tests.
class CompanionLaunch : public ::testing::Test {
 protected:
  // config() reads clock and signals while the manager is being built. That works only because
  // both are declared above manager, as members are initialised in the order of their declaration.
  CompanionLaunch() : manager(config()) {}
  CompanionConfig config() {
    CompanionConfig c = testing::test_config(clock);
    c.signals = signals;
    return c;
  }
  // Ends what a failed assertion may have left running, while the data folder still exists.
  void TearDown() override { stop_all_companions(manager, data.path()); }

  fs::path record() const { return data.path() / "record.json"; }
  // The record and lifetime arguments come first and the switches of the single test after them.
  Companion companion_on(const std::string& page, std::vector<std::string> switches = {}) {
    std::vector<std::string> args = {"--record", record().string(), "--max-life", "60"};
    args.insert(args.end(), switches.begin(), switches.end());
    return testing::fake_companion(page, args);
  }
  std::string free_page() { return "http://127.0.0.1:" + std::to_string(testing::unused_port()); }
  // Polls (bounded) until the child's end has been collected.
  bool wait_ended(const std::string& id = "kfoo") {
    // Uses real time, since the fixture's clock moves only when a test advances it. The poll
    // answers true as long as the child is running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (poll_companion_child(manager, data.path(), id)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  testing::TempDir data;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<testing::SignalRecorder> signals = std::make_shared<testing::SignalRecorder>();
  CompanionManager manager;
};

TEST_F(CompanionLaunch, MovesOffAForeignListenerAndStartsWithTheRecordedEnvironment) {
  RawListener foreign("HTTP/1.0 200 OK\r\n\r\n<title>Print server</title>");
  // Looks for the port the launch is expected to choose: the first free one above the foreign
  // listener. With the listener on 5000 and 5001 taken, this ends at 5002.
  int moved = foreign.port() + 1;
  while (probe_companion_page("http://127.0.0.1:" + std::to_string(moved)).kind != PageProbe::Kind::Free) ++moved;
  const std::string moved_page = "http://127.0.0.1:" + std::to_string(moved);
  testing::install_fake_companion(data.path(), "kfoo");
  // Stands for the log of an earlier run, which the launch has to set aside and not overwrite.
  testing::write_text(companion_log_path(data.path(), "kfoo"), "the run before\n");
  const Companion companion = companion_on(foreign.page());

  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo", companion, "/games/wow").ok());
  const auto seen = testing::wait_for_record(record());
  ASSERT_FALSE(seen.is_null());
  const fs::path install = companion_path(data.path(), "kfoo");
  const auto& argv = seen["argv"];
  // Guards the indexing below, which also counts back from the end.
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[0], "/usr/bin/python3");
  EXPECT_EQ(argv[1], "-m");
  EXPECT_EQ(argv[2], "fake_companion");
  // The last two arguments carry the port that was moved to and not the one in the companion's
  // page.
  EXPECT_EQ(argv[argv.size() - 2], "--port");
  EXPECT_EQ(argv[argv.size() - 1], std::to_string(moved));
  EXPECT_EQ(seen["cwd"], install.string());
  // The child leads a process group of its own, so a signal to that group reaches its children too
  // but not the test itself.
  EXPECT_EQ(seen["pgid"], seen["pid"]);
  for (const std::string& expected : {std::string("KELVORS_MODS_GAME_DIR=/games/wow"),
                                      std::string("PYTHONUNBUFFERED=1"), "PYTHONPATH=" + install.string()}) {
    EXPECT_NE(std::find(seen["environment"].begin(), seen["environment"].end(), expected), seen["environment"].end())
        << expected;
  }
  // The pid file holds the pid and the page, one per line. The page is the one moved to, since the
  // companion does not answer on the original.
  EXPECT_EQ(testing::read_text(companion_pid_path(data.path(), "kfoo")),
            std::to_string(seen["pid"].get<int>()) + "\n" + moved_page + "\n");
  EXPECT_EQ(testing::read_text(companion_prev_log_path(data.path(), "kfoo")), "the run before\n");
  EXPECT_EQ(manager.pages.value["kfoo"], moved_page);
  EXPECT_EQ(manager.restart_specs.value["kfoo"].companion.page, foreign.page());  // the release's page is unchanged

  // A second launch while it runs changes nothing.
  testing::write_text(companion_log_path(data.path(), "kfoo"), "current\n");
  ASSERT_TRUE(launch_companion(manager, data.path(), "kfoo", companion, std::nullopt).ok());
  // A real start would have moved this text to the previous log, as the first launch did above.
  EXPECT_EQ(testing::read_text(companion_log_path(data.path(), "kfoo")), "current\n");

  const pid_t pid = seen["pid"].get<int>();
  ASSERT_TRUE(stop_companion(manager, data.path(), "kfoo", "fake_companion").ok());
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
  // A stop on request also drops the restart entry, so the companion is no longer wanted.
  EXPECT_TRUE(manager.pages.value.empty());
  EXPECT_TRUE(manager.restart_specs.value.empty());
}

TEST_F(CompanionLaunch, RefusalsInTheirOrder) {
  // Not downloaded: the log is left alone.
  testing::write_text(companion_log_path(data.path(), "kfoo"), "kept\n");
  auto missing = launch_companion(manager, data.path(), "kfoo", companion_on(free_page()), std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The companion is not downloaded yet.");
  EXPECT_EQ(testing::read_text(companion_log_path(data.path(), "kfoo")), "kept\n");
  EXPECT_FALSE(fs::exists(companion_prev_log_path(data.path(), "kfoo")));

  testing::install_fake_companion(data.path(), "kfoo");
  // This listener's text is taken for the companion's own page, unlike the print server in the
  // test above, so the launch refuses instead of moving to the next port.
  RawListener ours("HTTP/1.0 200 OK\r\n\r\nQuorral Companion");
  EXPECT_EQ(launch_companion(manager, data.path(), "kfoo", companion_on(ours.page()), std::nullopt).error(),
            "The companion is already running (started outside this app).");
  // 65535 is the highest TCP port, so there is no next one to try and the search must end there.
  RawListener top("HTTP/1.0 200 OK\r\n\r\nx", 65535);
  EXPECT_EQ(launch_companion(manager, data.path(), "kfoo", companion_on(top.page()), std::nullopt).error(),
            "The companion's port and the next ones are all in use.");

  // A build whose program is missing cannot start; the old log has become the previous one.
  Companion build = companion_on(free_page());
  // The install folder exists but has no bin/gone, so the failure comes from starting the program,
  // after the earlier checks have passed.
  build.builds["linux-x86_64"] =
      CompanionBuild{"https://example.invalid/b.zip", std::string(64, 'b'), "bin/gone", {}, {}};
  EXPECT_EQ(launch_companion(manager, data.path(), "kfoo", build, std::nullopt).error(),
            "could not start the companion: No such file or directory");
  // Still the text from the top of the test: the refusals in between left the log alone, and only
  // an actual attempt to start rotates it.
  EXPECT_EQ(testing::read_text(companion_prev_log_path(data.path(), "kfoo")), "kept\n");
  // The new log is created before the program is started, so it exists and is empty even though
  // the start failed.
  EXPECT_EQ(testing::read_text(companion_log_path(data.path(), "kfoo")), "");
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
  EXPECT_TRUE(manager.children.value.empty());

  // No Python: the lookup's text.
  CompanionConfig no_python = config();
  // An empty list leaves the lookup no interpreter to choose. The config is handed over when a
  // manager is built, hence the second manager.
  no_python.python.files = [] { return std::vector<std::string>{}; };
  CompanionManager without(no_python);
  EXPECT_EQ(
      launch_companion(without, data.path(), "kfoo", companion_on(free_page()), std::nullopt).error(),
      "Python 3.10 or newer is not installed, so the companion cannot run. Get it from python.org, then come back.");
}

TEST_F(CompanionLaunch, TheBuildFormRunsTheProgramInTheInstallFolder) {
  testing::install_fake_companion(data.path(), "kfoo");
  Companion build = companion_on(free_page());
  build.builds["linux-x86_64"] =
      CompanionBuild{"https://example.invalid/b.zip", std::string(64, 'b'), "bin/run", {"--print", "build"}, {}};
  ASSERT_TRUE(launch_companion(manager, data.path(), "kfoo", build, std::nullopt).ok());
  const auto seen = testing::wait_for_record(record());
  ASSERT_FALSE(seen.is_null());
  // bin/run runs python3 -m fake_companion with the build's args, then the companion's.
  EXPECT_EQ(seen["argv"][3], "--print");
  // Indexes 0 to 2 hold the interpreter, -m and the module, so the build's two arguments take 3
  // and 4 and the companion's own begin at 5.
  EXPECT_EQ(seen["argv"][4], "build");
  EXPECT_EQ(seen["argv"][5], "--port");
}

TEST_F(CompanionLaunch, ExitReasonsAndTheLogTail) {
  // Switches that make the fake companion end in a certain way, with the wording and the verdict
  // expected for it.
  struct Case {
    std::vector<std::string> switches;
    std::string reason;
    bool clean;
  };
  // Of these endings only exit code 0 counts as clean; even SIGTERM does not, when no stop was
  // asked for. The numbers are those of Linux, where SIGBUS is 7. SIGINT shows the form without a
  // word in brackets.
  const std::vector<Case> cases = {
      {{"--exit", "0"}, "closed by itself", true},
      {{"--exit", "3"}, "exited with code 3", false},
      {{"--signal", "SIGKILL"}, "was stopped by signal 9 (killed)", false},
      {{"--signal", "SIGINT"}, "was stopped by signal 2", false},
      {{"--crash"}, "was stopped by signal 11 (crashed)", false},
      {{"--signal", "SIGBUS"}, "was stopped by signal 7 (crashed)", false},
      {{"--abort"}, "was stopped by signal 6 (aborted)", false},
      {{"--signal", "SIGTERM"}, "was stopped by signal 15 (told to quit)", false},
  };
  testing::install_fake_companion(data.path(), "kfoo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(
        launch_companion(manager, data.path(), "kfoo", companion_on(free_page(), c.switches), std::nullopt).ok());
    // The end must be collected before the next round, because a launch under the same id does
    // nothing while the manager still counts the companion as running.
    ASSERT_TRUE(wait_ended());
    auto exit = manager.last_exits.value["kfoo"];
    EXPECT_EQ(exit.reason, c.reason);
    EXPECT_EQ(exit.clean, c.clean);
    EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
  }

  std::vector<std::string> prints;
  for (int i = 1; i <= 24; ++i) prints.insert(prints.end(), {"--print", "line " + std::to_string(i)});
  prints.insert(prints.end(), {"--print", "   ", "--print", std::string(301, 'w') + "  ", "--exit", "1"});
  ASSERT_TRUE(launch_companion(manager, data.path(), "kfoo", companion_on(free_page(), prints), std::nullopt).ok());
  ASSERT_TRUE(wait_ended());
  const auto tail = manager.last_exits.value["kfoo"].tail;
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail.front(), "line 6");
  // The trailing spaces do not count, but the 301st letter goes over the limit of 300, so the line
  // is cut there and marked.
  EXPECT_EQ(tail.back(), std::string(300, 'w') + "...");
}

TEST(ReadLogTail, ReadsOnlyTheLastWindowAndCutsLongLines) {
  testing::TempDir data;
  const fs::path log = data.path() / "c.log";
  // A log that does not exist is an empty tail and not an error.
  EXPECT_TRUE(read_log_tail(log, 20).empty());
  // Makes one line of 99,980 letters; with the 21 bytes added next the file is 100,001 bytes long.
  std::string text(100'000 - 20, 'a');
  text += "\n  indented\r\n\n\t \nend ";
  testing::write_text(log, text);
  auto tail = read_log_tail(log, 20);
  // Of the five lines, the empty one and the one holding only a tab and a space are dropped. The
  // others lose their line end and trailing spaces but keep their indentation.
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0], std::string(300, 'a') + "...");  // the end of a longer line
  EXPECT_EQ(tail[1], "  indented");
  EXPECT_EQ(tail[2], "end");
  // Exactly 300 letters is still within the limit. The byte 0xff is never valid in UTF-8 and comes
  // back as the replacement character U+FFFD, whose encoding is ef bf bd.
  testing::write_text(log, std::string(300, 'b') + "\n\xff\n");
  tail = read_log_tail(log, 1);
  EXPECT_EQ(tail, std::vector<std::string>{"\xef\xbf\xbd"});
  EXPECT_EQ(read_log_tail(log, 5)[0], std::string(300, 'b'));
}

TEST_F(CompanionLaunch, AStopEndsAStubbornCompanionAndItsGrandchild) {
  testing::install_fake_companion(data.path(), "kfoo");
  // The companion ignores SIGTERM and has a child of its own, so neither a polite signal nor one
  // sent to a single process is enough.
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo",
                                      companion_on(free_page(), {"--ignore-term", "--grandchild"}), std::nullopt)
                  .ok());
  const auto seen = testing::wait_for_record(record());
  ASSERT_FALSE(seen.is_null());
  ASSERT_TRUE(seen.contains("grandchild"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_companion(manager, data.path(), "kfoo", "fake_companion").ok());
  // The stop has to give up waiting and go on to SIGKILL well within this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(testing::process_gone(seen["pid"].get<int>()));
  // The grandchild is not a child of this process, so the stop cannot reap it. Its end is
  // collected elsewhere, a little later, hence the waiting form of the check.
  EXPECT_TRUE(testing::wait_gone(seen["grandchild"].get<int>()));
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
  EXPECT_TRUE(manager.last_exits.value.empty());  // a stop records no exit

  // Nothing runs and nothing is watched any more.
  EXPECT_EQ(stop_companion(manager, data.path(), "kfoo", "fake_companion").error(),
            "This app did not start the companion, so it will not stop it. Close it where it was started.");
  // A pending restart makes the stop a success that cancels it.
  manager.restart_specs.value["kfoo"] =
      RestartSpec{companion_on(free_page()), {}, std::nullopt, manager.now(), manager.now()};
  EXPECT_TRUE(stop_companion(manager, data.path(), "kfoo", "fake_companion").ok());
  EXPECT_TRUE(manager.restart_specs.value.empty());
}

TEST_F(CompanionLaunch, PidFileRowsNeverSignalAnUnrelatedProcess) {
  SpawnSpec sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"30"};
  // A live process that is not the companion, as when a pid has been reused since the file was
  // written.
  ChildProcess unrelated = std::move(spawn_process(sleeper)).value();
  // file_kept is what the lookup should do with the file; a stop deletes it in every row.
  struct Row {
    std::string text;
    bool file_kept;
  };
  // Text that reads as a number but does not lead to the companion gets the file deleted; text
  // that is not accepted as a number leaves it. The large values matter because a pid is a signed
  // 32-bit number: 4294967295 would wrap to -1, and kill takes -1 to mean every process it may
  // signal. In the same way 0 would mean the caller's own group.
  const std::vector<Row> rows = {
      {std::to_string(unrelated.pid()) + "\nhttp://127.0.0.1:1\n", false},
      {"garbage\n", true},
      {"", true},
      {"-5\n", true},
      {"0\n", false},
      {"1\n", false},
      {std::to_string(::getpid()) + "\n", false},
      {"2147483648\n", false},
      {"4294967295\n", false},
      {"4294967296\n", true},  // does not fit 32 bits: not a number
  };
  const fs::path pid_file = companion_pid_path(data.path(), "kfoo");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    testing::write_text(pid_file, row.text);
    EXPECT_FALSE(find_pid_file_companion(manager, data.path(), "kfoo", "fake_companion", true).running);
    EXPECT_EQ(fs::exists(pid_file), row.file_kept);
    // Written again because the lookup may just have deleted it, and the stop has to face the same
    // text.
    testing::write_text(pid_file, row.text);
    EXPECT_EQ(stop_companion(manager, data.path(), "kfoo", "fake_companion").error(),
              "This app did not start the companion, so it will not stop it. Close it where it was started.");
    EXPECT_FALSE(fs::exists(pid_file));  // a stop always deletes it
  }
  // An empty list after all the rows, with the sleeper still alive below, shows that neither the
  // lookup nor the stop signalled anything.
  EXPECT_EQ(signals->sent(), std::vector<std::string>{});
  EXPECT_FALSE(testing::process_gone(unrelated.pid()));
  unrelated.kill_group_and_reap();
}

TEST_F(CompanionLaunch, ACompanionStartedElsewhereIsFoundThroughItsPidFileAndCachedFor30Seconds) {
  testing::install_fake_companion(data.path(), "kfoo");
  // Started directly and not through the manager, so the pid file written below is the manager's
  // only trace of it.
  SpawnSpec outside;
  outside.program = "/usr/bin/python3";
  outside.arguments = {"-m", "fake_companion", "--no-listen", "--record", record().string(), "--max-life", "60"};
  outside.environment = {{"PYTHONPATH", companion_path(data.path(), "kfoo").string()}};
  ChildProcess elsewhere = std::move(spawn_process(outside)).value();
  // Waits until the module really runs, so that the process can be recognised when the pid file is
  // checked.
  ASSERT_FALSE(testing::wait_for_record(record()).is_null());
  const std::string page = "http://127.0.0.1:4242";
  testing::write_text(companion_pid_path(data.path(), "kfoo"), std::to_string(elsewhere.pid()) + "\n" + page + "\n");

  EXPECT_TRUE(companion_running(manager, data.path(), "kfoo", "fake_companion"));
  // Launching finds it and starts nothing.
  ASSERT_TRUE(launch_companion(manager, data.path(), "kfoo", companion_on(free_page()), std::nullopt).ok());
  // No child was added, so the success above means that the companion was found and not started a
  // second time.
  EXPECT_TRUE(manager.children.value.empty());

  elsewhere.kill_group_and_reap();
  // The process is dead by now, yet 29,999 ms after the first check the cached answer still holds.
  // One more millisecond makes it 30,000, and the next call looks again.
  clock->advance(std::chrono::milliseconds(29'999));
  EXPECT_TRUE(companion_running(manager, data.path(), "kfoo", "fake_companion"));  // the cached answer
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(companion_running(manager, data.path(), "kfoo", "fake_companion"));
  // The fresh look finds no such process and clears the stale file away.
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
}

TEST_F(CompanionLaunch, StoppingAPidFileCompanionVerifiesItAndEndsIt) {
  testing::install_fake_companion(data.path(), "kfoo");
  SpawnSpec outside;
  outside.program = "/usr/bin/python3";
  // With SIGTERM ignored, the stop must go on to SIGKILL for a process it did not start.
  outside.arguments = {"-m",       "fake_companion",  "--no-listen", "--ignore-term",
                       "--record", record().string(), "--max-life",  "60"};
  outside.environment = {{"PYTHONPATH", companion_path(data.path(), "kfoo").string()}};
  ChildProcess elsewhere = std::move(spawn_process(outside)).value();
  ASSERT_FALSE(testing::wait_for_record(record()).is_null());
  testing::write_text(companion_pid_path(data.path(), "kfoo"), std::to_string(elsewhere.pid()) + "\n");

  // Until someone waits for it, a killed process stays as a zombie and its pid still exists, so
  // the waiting must run alongside the stop.
  std::thread reaper([&] { (void)elsewhere.wait(); });  // its parent collects it, as the earlier run would
  ASSERT_TRUE(stop_companion(manager, data.path(), "kfoo", "fake_companion").ok());
  reaper.join();
  EXPECT_TRUE(elsewhere.reaped());
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
  const auto sent = signals->sent();
  // front() on an empty vector is undefined, so the test must end here if nothing was sent.
  ASSERT_FALSE(sent.empty());
  // The first signal is SIGTERM, number 15, and goes to the whole group, which here has the
  // companion's pid as its number.
  EXPECT_EQ(sent.front(), "group " + std::to_string(elsewhere.pid()) + " 15");
}

}  // namespace
}  // namespace km

namespace km {
namespace {

TEST_F(CompanionLaunch, ALaunchNobodyWantsAnyMoreStopsItsChildAtOnce) {
  testing::install_fake_companion(data.path(), "kfoo");
  manager.stopping = true;  // every companion is being stopped (exit, application update)
  // The launch still reports success, although its child is stopped again before the call returns.
  ASSERT_TRUE(launch_companion(manager, data.path(), "kfoo", companion_on(free_page()), std::nullopt).ok());
  EXPECT_TRUE(manager.children.value.empty());
  EXPECT_TRUE(manager.pages.value.empty());
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
  // Cleared so that the second half tests the callback alone; with the flag still set it would
  // pass either way.
  manager.stopping = false;

  // A relaunch whose restart record went away meanwhile.
  ASSERT_TRUE(launch_companion(manager, data.path(), "kfoo", companion_on(free_page()), std::nullopt, [] {
                // The callback says whether the launch is still wanted; false has the same effect
                // as the flag above.
                return false;
              }).ok());
  EXPECT_TRUE(manager.children.value.empty());
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
}

TEST_F(CompanionLaunch, TwoCompanionsAreTrackedApartAndStopAllKeepsWhatTheStatusShows) {
  for (const std::string id : {"kfoo", "kbar"}) {
    testing::install_fake_companion(data.path(), id);
    // Built without companion_on, whose record argument would have both companions write to the
    // same file.
    Companion companion = testing::fake_companion(free_page(), {"--max-life", "60"});
    ASSERT_TRUE(start_tracked_companion(manager, data.path(), id, companion, std::nullopt).ok());
  }
  // Planted by hand, to see whether stopping everything wipes what there is to say about each
  // companion.
  manager.notes.value["kfoo"] = "a note";
  manager.last_exits.value["kbar"] = LastExit{"exited with code 1", {}, false};
  ASSERT_EQ(manager.children.value.size(), 2u);
  // Copied out first, because the stop empties the map and the pids could not be read afterwards.
  std::vector<pid_t> pids;
  for (auto& [id, child] : manager.children.value) pids.push_back(child.pid());

  stop_all_companions(manager, data.path());
  // The flag stays set after the call, so a launch that comes later is stopped at once, as the
  // test above shows.
  EXPECT_TRUE(manager.stopping);
  EXPECT_TRUE(manager.children.value.empty());
  EXPECT_TRUE(manager.restart_specs.value.empty());
  for (pid_t pid : pids) EXPECT_TRUE(testing::process_gone(pid));
  for (const std::string id : {"kfoo", "kbar"}) EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), id)));
  // Stopping a single companion removes its page, while stopping all of them keeps the pages.
  EXPECT_EQ(manager.pages.value.size(), 2u);
  EXPECT_EQ(manager.notes.value["kfoo"], "a note");
  EXPECT_EQ(manager.last_exits.value["kbar"].reason, "exited with code 1");
  // Two companions with two signals each make four; more are allowed.
  EXPECT_TRUE(signals->sent().size() >= 4u);  // group TERM and KILL for each
}

}  // namespace
}  // namespace km

namespace km {
namespace {

TEST(PidFileCheck, AHungPsCountsAsNotRunningAndKeepsThePidFile) {
  testing::TempDir data;
  const fs::path hanging = data.path() / "km-fake-ps";
  // Stands in for ps and sleeps far longer than the 200 ms it is given below.
  testing::write_text(hanging, "#!/bin/sh\nsleep 30\n");
  // The owner's execute bit is what allows the script to be run as a program.
  fs::permissions(hanging, fs::perms::owner_all);
  CompanionConfig config = testing::test_config();
  config.tools.ps = hanging.string();
  config.timings.ps_limit = std::chrono::milliseconds(200);
  CompanionManager manager(config);
  SpawnSpec sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"30"};
  ChildProcess live = std::move(spawn_process(sleeper)).value();
  testing::write_text(companion_pid_path(data.path(), "kfoo"), std::to_string(live.pid()) + "\n");

  const auto started = std::chrono::steady_clock::now();
  // Without an answer from ps the process cannot be recognised, so it counts as not running.
  // Nothing has shown that the pid is stale either, so the file stays, unlike for the sleeper in
  // the table test above.
  EXPECT_FALSE(find_pid_file_companion(manager, data.path(), "kfoo", "fake_companion").running);
  // Well below the script's 30 seconds, so the lookup cannot have waited for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(fs::exists(companion_pid_path(data.path(), "kfoo")));
  live.kill_group_and_reap();
}

}  // namespace
}  // namespace km

namespace km {
namespace {

// The application update stops every companion on a task before it relaunches, while the page may
// have a stop of one under way; the relaunch must not come before that stop's SIGKILL.
TEST_F(CompanionLaunch, StopAllReturnsOnlyOnceAStopUnderWayHasEndedItsCompanion) {
  testing::install_fake_companion(data.path(), "kfoo");
  // Ignoring SIGTERM keeps the first stop busy long enough for the second call to arrive in the
  // middle of it.
  ASSERT_TRUE(start_tracked_companion(manager, data.path(), "kfoo",
                                      companion_on(free_page(), {"--ignore-term", "--grandchild"}), std::nullopt)
                  .ok());
  const auto seen = testing::wait_for_record(record());
  ASSERT_FALSE(seen.is_null());
  ASSERT_TRUE(seen.contains("grandchild"));

  std::thread page_stop([&] { EXPECT_TRUE(stop_companion(manager, data.path(), "kfoo", "fake_companion").ok()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      // The stop changes this map from the other thread, so it is read under the map's own mutex.
      // The lock is released before the sleep, or it would hold up that stop.
      std::lock_guard lock(manager.children.mutex);
      if (manager.children.value.empty()) break;  // the stop has the child, inside its grace
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop_all_companions(manager, data.path());
  // Reaped by the stop before stop_all returned; the grandchild has had its group's SIGKILL.
  EXPECT_TRUE(testing::process_gone(seen["pid"].get<pid_t>()));
  EXPECT_TRUE(testing::wait_gone(seen["grandchild"].get<pid_t>()));
  EXPECT_FALSE(fs::exists(companion_pid_path(data.path(), "kfoo")));
  // Joined only after the checks. Joining first would let the stop finish in any case and hide a
  // stop_all_companions that returned too early.
  page_stop.join();
}

}  // namespace
}  // namespace km
