/*
 * Checks the companion manager against real child processes and real files in a temporary folder.
 * The stop test puts two sleeping children straight into the manager's maps, calls the stop once
 * and then looks at the processes, the maps and the pid files for what is left. The other tests
 * feed build tables and version files to the functions that choose a Linux build and that decide
 * whether an installed copy is current. Both judge a standalone build by the same good_build()
 * values, so a change there reaches both.
 */
#include "companion/companion_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/text.h"
#include "support/temp_dir.h"

namespace km {
namespace {

using km::testing::TempDir;

// A child in its own process group that ignores nothing: it ends on the terminate signal.
pid_t start_sleeper(bool ignore_terminate) {
  // Child and parent both set the process group, so it exists before either goes on, whichever of
  // them runs first after the fork.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // An ignored signal stays ignored across exec, while a handler would be reset. That is why
    // this setting still holds once sleep has replaced the child.
    if (ignore_terminate) ::signal(SIGTERM, SIG_IGN);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // The pid is also the id of the child's group. The child still has to be waited for by whoever
  // stops it.
  return pid;
}

// Signal 0 delivers nothing and only checks that the pid exists. A child that has ended but was
// not waited for still exists, so this is true only after it has been reaped.
bool is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(StopAllCompanions, StopsOurChildrenRemovesTheirPidFilesAndForgetsRestarts) {
  TempDir data;
  std::filesystem::create_directories(data.path() / "companion");
  CompanionManager manager;
  const pid_t polite = start_sleeper(false);
  const pid_t stubborn = start_sleeper(true);  // needs the kill signal after the 2 s of waits
  // The maps are filled without their locks because no other thread uses this manager.
  manager.children.value["alpha"] = {polite, "alpha_mod"};
  manager.children.value["beta"] = {stubborn, "beta_mod"};
  manager.restart_specs.value["alpha"] = {"alpha_mod", "/games"};
  // All three files hold the same "1", which is neither sleeper's pid, so the children can be
  // found only through the manager's map.
  for (const char* id : {"alpha", "beta", "other"}) {
    ASSERT_TRUE(write_file(companion_pid_file(data.path(), id), "1").ok());
  }

  stop_all_companions(manager, data.path());

  EXPECT_TRUE(manager.stopping);
  EXPECT_TRUE(manager.children.value.empty());
  EXPECT_TRUE(manager.restart_specs.value.empty());
  EXPECT_TRUE(is_gone(polite));
  EXPECT_TRUE(is_gone(stubborn));
  EXPECT_FALSE(std::filesystem::exists(companion_pid_file(data.path(), "alpha")));
  EXPECT_FALSE(std::filesystem::exists(companion_pid_file(data.path(), "beta")));
  // A companion this application did not start keeps its pid file.
  EXPECT_TRUE(std::filesystem::exists(companion_pid_file(data.path(), "other")));
}

// The version is fixed at 1.4.0, which the version files written in the up-to-date test have to
// match.
Companion companion_with(std::map<std::string, CompanionBuild> builds) {
  Companion c;
  c.version = "1.4.0";
  c.builds = std::move(builds);
  return c;
}

// A build that passes every check. The checksum is 64 hex digits, the length of a SHA-256.
CompanionBuild good_build() {
  return CompanionBuild{"https://example.test/c.zip", std::string(64, 'a'), "bin/companion", {}, std::nullopt};
}

// Each refused Linux build differs from the good one in a single field, so a failing case points
// at one rule.
TEST(CompanionBuildForPlatform, TakesOnlyAUsableLinuxBuild) {
  struct Case {
    const char* name;
    std::map<std::string, CompanionBuild> builds;
    bool expected;
  };
  // Works on a fresh copy each time, so one case's change cannot leak into the next.
  auto with = [](auto change) {
    CompanionBuild b = good_build();
    change(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"usable", {{"linux-x86_64", good_build()}}, true},
      {"other platform only", {{"darwin-x86_64", good_build()}, {"macos-x86_64", good_build()}}, false},
      {"plain http", {{"linux-x86_64", with([](CompanionBuild& b) { b.url = "http://example.test/c.zip"; })}}, false},
      {"short checksum", {{"linux-x86_64", with([](CompanionBuild& b) { b.sha256 = "abc"; })}}, false},
      {"empty exe", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = ""; })}}, false},
      {"parent folder", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = "bin/../../x"; })}}, false},
      {"colon", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = "C:x"; })}}, false},
      {"absolute", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = "/bin/sh"; })}}, false},
      {"backslash root", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = "\\x"; })}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(companion_build_for_platform(c.builds).has_value(), c.expected);
  }
}

TEST(CompanionUpToDate, ComparesTheTrimmedVersionFile) {
  TempDir data;
  const auto folder = data.path() / "companion" / "mod";
  std::filesystem::create_directories(folder);
  const Companion python_only = companion_with({});
  const Companion standalone = companion_with({{"linux-x86_64", good_build()}});

  EXPECT_FALSE(companion_up_to_date(data.path(), "mod", python_only));  // no .version
  ASSERT_TRUE(write_file(folder / ".version", " 1.4.0\n").ok());
  EXPECT_TRUE(companion_up_to_date(data.path(), "mod", python_only));
  // The same file no longer counts once a usable Linux build is offered: the version then has to
  // carry "+standalone", so 1.4.0 alone reads as outdated.
  EXPECT_FALSE(companion_up_to_date(data.path(), "mod", standalone));
  ASSERT_TRUE(write_file(folder / ".version", "1.4.0+standalone").ok());
  EXPECT_TRUE(companion_up_to_date(data.path(), "mod", standalone));
  EXPECT_FALSE(companion_up_to_date(data.path(), "other", standalone));
}

TEST(CompanionService, NotBuiltOperationsSaySo) {
  TempDir data;
  CompanionManager manager;
  Status stopped = stop_companion(manager, data.path(), "mod", "mod_module");
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "companion updates are not available in this build");
}

}  // namespace
}  // namespace km
