// The application's end while a companion's stop or start is under way: a real process runs the
// exit handling and ends with _Exit; afterwards no process it started may be left, grandchildren
// included, and no pid file.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "companion/companion_files.h"
#include "companion_fixtures.h"
#include "core/process.h"

namespace km {
namespace {

namespace fs = std::filesystem;

// The record a fake companion wrote once it ran (written whole, by a rename); null when it never ran.
nlohmann::json record_of(const fs::path& record) {
  std::ifstream in(record);
  if (!in) return nullptr;
  nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
  return value.is_discarded() ? nlohmann::json() : value;
}

// The companion's own process and its grandchild, as its record names them.
std::vector<pid_t> recorded_processes(const fs::path& record) {
  std::vector<pid_t> pids;
  const nlohmann::json seen = record_of(record);
  if (seen.is_null()) return pids;
  pids.push_back(seen["pid"].get<pid_t>());
  if (seen.contains("grandchild")) pids.push_back(seen["grandchild"].get<pid_t>());
  return pids;
}

// Whatever a failed case left behind, ended by its recorded process group.
void end_leftovers(const fs::path& record) {
  const nlohmann::json seen = record_of(record);
  if (seen.is_null()) return;
  const pid_t group = seen["pgid"].get<pid_t>();
  if (group > 1 && !testing::process_gone(seen["pid"].get<pid_t>())) ::kill(-group, SIGKILL);
  if (seen.contains("grandchild") && !testing::process_gone(seen["grandchild"].get<pid_t>())) {
    ::kill(-group, SIGKILL);
  }
}

// Runs the exit probe program on a scenario to its end; its output goes to <work>/probe.log.
std::optional<ExitStatus> run_exit_probe(const std::string& scenario, const fs::path& data, const fs::path& work) {
  SpawnSpec probe;
  probe.program = KM_COMPANION_EXIT_PROBE;
  probe.arguments = {scenario, data.string(), work.string(), std::to_string(testing::unused_port()),
                     std::to_string(testing::unused_port())};
  const fs::path output = work / "probe.log";
  const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output_fd < 0) return std::nullopt;
  probe.output = ChildOutput::File;
  probe.errors = ChildOutput::File;
  probe.output_file = output_fd;
  auto started = spawn_process(probe);
  ::close(output_fd);
  if (!started.ok()) return std::nullopt;
  const std::optional<ExitStatus> ended = started->wait_for(std::chrono::seconds(90));
  if (!ended) started->kill_group_and_reap();
  return ended;
}

struct ExitCase {
  const char* scenario;
  bool second_may_start;  // whether kbar's start is part of the case
};

TEST(CompanionExit, NothingStartedIsLeftWhenTheApplicationEndsDuringAStopOrAStart) {
  const std::vector<ExitCase> cases = {
      {"stop-under-way", false},
      {"start-under-way", true},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    testing::TempDir root;
    const fs::path data = root.path() / "data";
    const fs::path work = root.path() / "work";
    fs::create_directories(work);
    for (const std::string id : {"kfoo", "kbar"}) testing::install_fake_companion(data, id);

    const std::optional<ExitStatus> ended = run_exit_probe(c.scenario, data, work);
    const fs::path output = work / "probe.log";
    ASSERT_TRUE(ended.has_value()) << testing::read_text(output);
    EXPECT_EQ(*ended, (ExitStatus{ExitStatus::Kind::Exited, 0})) << testing::read_text(output);

    const std::vector<pid_t> first = recorded_processes(work / "a.json");
    ASSERT_EQ(first.size(), 2u) << "kfoo never ran: " << testing::read_text(companion_log_path(data, "kfoo"));
    std::vector<pid_t> all = first;
    const std::vector<pid_t> second = recorded_processes(work / "b.json");
    if (!c.second_may_start) {
      EXPECT_TRUE(second.empty());
    }
    all.insert(all.end(), second.begin(), second.end());
    // The probe has ended: whatever it signalled has had its SIGKILL, so a process still alive
    // after the bound was never stopped.
    for (pid_t pid : all) {
      EXPECT_TRUE(testing::wait_gone(pid)) << "left running: " << pid;
    }
    for (const std::string id : {"kfoo", "kbar"}) {
      EXPECT_FALSE(fs::exists(companion_pid_path(data, id))) << id;
    }

    end_leftovers(work / "a.json");
    end_leftovers(work / "b.json");
  }
}

// A child that hangs when the application quits (a Python probe, the game-running check's `ps`,
// the companion command-line check's `ps`), also when the quit is an update's relaunch: the child
// and the process it started are gone once the application has ended, checked by their ids.
TEST(CompanionExit, AHungChildDoesNotOutliveTheApplication) {
  struct HungCase {
    const char* scenario;
    const char* program;  // the hung program's name in the work folder
  };
  const std::vector<HungCase> cases = {
      {"probe-hangs", "hung-python"},
      {"game-ps-hangs", "hung-ps"},
      {"companion-ps-hangs", "hung-ps"},
      {"game-ps-hangs-relaunch", "hung-ps"},
      {"companion-ps-hangs-relaunch", "hung-ps"},
  };
  for (const HungCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    testing::TempDir root;
    const fs::path data = root.path() / "data";
    const fs::path work = root.path() / "work";
    fs::create_directories(work);
    const fs::path hung = work / c.program;
    testing::write_text(hung,
                        "#!/bin/sh\n"
                        "sleep 600 &\n"
                        "printf '{\"pid\": %s, \"grandchild\": %s, \"pgid\": %s}' $$ $! $$ > \"$0.tmp\"\n"
                        "mv \"$0.tmp\" " +
                            (work / "a.json").string() +
                            "\n"
                            "wait\n");
    fs::permissions(hung, fs::perms::owner_all);

    const std::optional<ExitStatus> ended = run_exit_probe(c.scenario, data, work);
    const fs::path output = work / "probe.log";
    ASSERT_TRUE(ended.has_value()) << testing::read_text(output);
    EXPECT_EQ(*ended, (ExitStatus{ExitStatus::Kind::Exited, 0})) << testing::read_text(output);
    const std::vector<pid_t> started = recorded_processes(work / "a.json");
    ASSERT_EQ(started.size(), 2u) << testing::read_text(output);
    for (pid_t pid : started) {
      EXPECT_TRUE(testing::wait_gone(pid)) << "left running: " << pid;
    }
    end_leftovers(work / "a.json");
  }
}

}  // namespace
}  // namespace km
