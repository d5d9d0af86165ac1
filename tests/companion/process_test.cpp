/*
 * Starts real programs and checks what the child saw and how it ended. In the first test the
 * helper program writes its pid, group, descriptors and environment to a JSON record, which the
 * test waits for and compares with what it put in the SpawnSpec. The second test covers a program
 * that cannot start, a run cut off by its time limit, and a short run whose output is captured.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include "companion_fixtures.h"

namespace km {
namespace {

using testing::TempDir;

// Returns all matches, not the first, so a variable handed over twice shows as two entries. The
// added "=" keeps a longer name with the same beginning from matching.
std::vector<std::string> entries_named(const nlohmann::json& environment, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : environment) {
    const std::string text = entry.get<std::string>();
    if (text.starts_with(name + "=")) found.push_back(text);
  }
  return found;
}

TEST(SpawnProcess, TheChildGetsItsOwnGroupNullInputOnlyThreeDescriptorsAndReplacedVariables) {
  TempDir folder;
  const auto record = folder.path() / "record.json";
  const auto log = folder.path() / "out.log";
  testing::ScopedEnv existing("KM_TEST_REPLACED", "old value");
  // An ignored SIGTERM in this process must not reach the child.
  struct sigaction ignore {}, previous{};
  // An ignored signal stays ignored across exec, while a caught one falls back to its default, so
  // ignoring is the case the spawn has to undo.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);

  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SpawnSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-m", "fake_companion", "--no-listen", "--record", record.string(), "--max-life", "20",
                    "--print", "hello log"};
  // Three values compete for KM_TEST_REPLACED: the one in this process, "first" and "new value".
  // The last has to win and leave a single entry.
  spec.environment = {{"PYTHONPATH", testing::fake_companion_source()},
                      {"KM_TEST_REPLACED", "first"},
                      {"KM_TEST_REPLACED", "new value"}};
  spec.working_folder = folder.path();
  spec.output = ChildOutput::File;
  spec.errors = ChildOutput::File;
  spec.output_file = log_fd;
  auto started = spawn_process(spec);
  ::close(log_fd);
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(started.ok()) << started.error();
  ChildProcess child = std::move(started).value();

  const auto seen = testing::wait_for_record(record);
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["pid"], child.pid());
  EXPECT_EQ(seen["pgid"], child.pid());
  EXPECT_EQ(seen["stdin"], "/dev/null");
  EXPECT_EQ(seen["fds"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ(seen["cwd"], folder.path().string());
  EXPECT_EQ(seen["sigterm_ignored"], false);
  EXPECT_EQ(entries_named(seen["environment"], "KM_TEST_REPLACED"), std::vector<std::string>{"KM_TEST_REPLACED=new value"});
  EXPECT_EQ(entries_named(seen["environment"], "PYTHONPATH").size(), 1u);

  // No status after 50 ms means the child still runs, so the SIGTERM that follows is what ends it.
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(50)).has_value());
  ::kill(child.pid(), SIGTERM);
  auto ended = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (ExitStatus{ExitStatus::Kind::Signaled, SIGTERM}));
  EXPECT_NE(testing::read_text(log).find("hello log"), std::string::npos);
}

TEST(SpawnProcess, AMissingProgramSaysSoAndABoundedRunKillsAHungChild) {
  SpawnSpec missing;
  missing.program = "/nonexistent/companion";
  auto started = spawn_process(missing);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "No such file or directory");

  SpawnSpec hung;
  hung.program = "/bin/sleep";
  hung.arguments = {"30"};
  EXPECT_FALSE(run_captured(hung, std::chrono::milliseconds(100)).has_value());

  SpawnSpec echo;
  echo.program = "/bin/echo";
  echo.arguments = {"hi"};
  auto run = run_captured(echo, std::chrono::seconds(10));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->output, "hi\n");
  EXPECT_EQ(run->status, (ExitStatus{ExitStatus::Kind::Exited, 0}));
}

}  // namespace
}  // namespace km
