#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "support/fake_companion_record.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/wait_until.h"

namespace km {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A program named `probe` in a folder of its own that is the whole PATH: a bare name reaches it
// only through the PATH lookup, and with the lookup off a bare name is a path like any other.
struct ProgramLookupCase {
  const char* name;
  bool bare_name;
  bool search_path;
  bool found;
};

const ProgramLookupCase kProgramLookupCases[] = {
    {"bare_name_on_path", true, true, true},
    {"bare_name_without_lookup", true, false, false},
    {"full_path_on_path", false, true, true},
    {"full_path_without_lookup", false, false, true},
};

class ProgramLookup : public ::testing::TestWithParam<ProgramLookupCase> {};

void check_the_lookup(const ProgramLookupCase& c);

// Both ways of starting a child look the program up alike.
TEST_P(ProgramLookup, ReachesTheProgramOnlyWhereItShould) {
  for (const bool ends_with_parent : {false, true}) {
    SCOPED_TRACE(ends_with_parent ? "ending with its parent" : "by posix_spawn");
    set_children_end_with_parent(ends_with_parent);
    check_the_lookup(GetParam());
    set_children_end_with_parent(false);
  }
}

void check_the_lookup(const ProgramLookupCase& c) {
  TempDir folder;
  const auto program = folder.path() / "probe";
  std::ofstream(program) << "#!/bin/sh\necho found\n";
  ::chmod(program.c_str(), 0755);
  ScopedEnv path("PATH", folder.path().string());

  SpawnSpec spec;
  spec.program = c.bare_name ? "probe" : program.string();
  spec.search_path = c.search_path;
  auto started = spawn_process(spec);
  if (!c.found) {
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No such file or directory");
    EXPECT_FALSE(run_captured(spec, std::chrono::seconds(30)).has_value());
    return;
  }
  ASSERT_TRUE(started.ok()) << started.error();
  ChildProcess child = std::move(started).value();
  auto ended = child.wait();
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(*ended, (ExitStatus{ExitStatus::Kind::Exited, 0}));

  auto run = run_captured(spec, std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->output, "found\n");
  EXPECT_EQ(run->status, (ExitStatus{ExitStatus::Kind::Exited, 0}));
}

void check_the_start_of_a_child();

std::vector<std::string> entries_named(const nlohmann::json& environment, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : environment) {
    const std::string text = entry.get<std::string>();
    if (text.starts_with(name + "=")) found.push_back(text);
  }
  return found;
}

// Both ways of starting a child give it the same start: posix_spawn, and fork and exec for a child
// that ends with its parent.
TEST(SpawnProcess, TheChildGetsItsOwnGroupNullInputOnlyThreeDescriptorsAndReplacedVariables) {
  for (const bool ends_with_parent : {false, true}) {
    SCOPED_TRACE(ends_with_parent ? "ending with its parent" : "by posix_spawn");
    set_children_end_with_parent(ends_with_parent);
    check_the_start_of_a_child();
    set_children_end_with_parent(false);
  }
}

void check_the_start_of_a_child() {
  TempDir folder;
  const auto record = folder.path() / "record.json";
  const auto log = folder.path() / "out.log";
  testing::ScopedEnv existing("KM_TEST_REPLACED", "old value");
  // An ignored SIGTERM in this process must not reach the child.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);

  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SpawnSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-m", "fake_companion", "--no-listen", "--record", record.string(), "--max-life",
                    "20", "--print",        "hello log"};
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
  EXPECT_EQ(entries_named(seen["environment"], "KM_TEST_REPLACED"),
            std::vector<std::string>{"KM_TEST_REPLACED=new value"});
  EXPECT_EQ(entries_named(seen["environment"], "PYTHONPATH").size(), 1u);

  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(50)).has_value());
  ::kill(child.pid(), SIGTERM);
  auto ended = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (ExitStatus{ExitStatus::Kind::Signaled, SIGTERM}));
  EXPECT_NE(testing::read_text(log).find("hello log"), std::string::npos);
}

// Gone, or ended and only waiting to be collected by whoever became its parent.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string text = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// A child started while children end with their parent ends when its parent is killed with
// SIGKILL (nothing of the parent's own runs then); one started otherwise runs on. A program that is
// not there is said as posix_spawn says it.
TEST(SpawnProcess, AChildEndsWithItsKilledParentWhenAskedTo) {
  for (const bool ends_with_parent : {true, false}) {
    SCOPED_TRACE(ends_with_parent ? "ending with its parent" : "by posix_spawn");
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      set_children_end_with_parent(ends_with_parent);
      SpawnSpec missing;
      missing.program = "no-such-program-here";
      auto refused = spawn_process(missing);
      if (refused.ok() || refused.error() != "No such file or directory") ::_exit(3);
      SpawnSpec hung;
      hung.program = "sleep";
      hung.arguments = {"600"};
      auto started = spawn_process(hung);
      if (!started.ok()) ::_exit(4);
      const pid_t child = started->pid();
      (void)!::write(told[1], &child, sizeof child);
      for (;;) ::pause();
    }
    ::close(told[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(told[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(told[0]);
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (ends_with_parent) {
      EXPECT_TRUE(testing::wait_until([&] { return gone(child); }, std::chrono::seconds(30))) << child;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(gone(child)) << child;
    }
    ::kill(child, SIGKILL);
  }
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

// The checks of the test below, in the process the death test forks; the exit code names the first
// that failed.
[[noreturn]] void end_every_child_and_check() {
  SpawnSpec hung;
  hung.program = "/bin/sh";
  hung.arguments = {"-c", "sleep 600 & wait"};
  auto started = spawn_process(hung);
  if (!started.ok()) std::_Exit(10);
  if (children_in_table() != std::vector<pid_t>{started->pid()}) std::_Exit(11);
  end_every_child();
  auto ended = started->wait();
  if (!ended.ok() || *ended != ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}) std::_Exit(12);
  if (!children_in_table().empty()) std::_Exit(13);
  auto late = spawn_process(hung);
  if (late.ok() || late.error() != "the application is quitting: no new process is started") std::_Exit(15);
  std::_Exit(0);
}

// In a process of its own (the end of every child is for good): a child that never ends is in the
// table until it is reaped; ending every child kills it, and no child starts afterwards. (That its
// group goes too is shown by the application's exit tests, process by process.)
TEST(EndEveryChildDeathTest, EndsEveryChildAndThenStartsNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_every_child_and_check(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(SpawnProcess, ProgramLookup, ::testing::ValuesIn(kProgramLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace km
