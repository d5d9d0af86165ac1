// The real relaunch: a program built on app_main swaps its own bundle and relaunches; the
// executable that comes up is the new one, started at the installed path with the same arguments,
// after the exit handling removed the run marker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"
#include "updates/app_update_test_support.h"

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;

// Waits for the child; one that is still running after `limit` is killed (the test then fails).
int wait_for(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the relaunched program did not end";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

TEST(AppRelaunch, TheNewExecutableRunsWithTheSameArguments) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path bundle = tmp.path() / "opt" / "kelvors-mods";
  fs::create_directories(home);
  fs::create_directories(bundle);
  fs::copy_file(KM_RELAUNCH_PROBE, bundle / "kelvors-mods");
  fs::permissions(bundle / "kelvors-mods", fs::perms(0755));

  // The new build: a program that writes down how it was started.
  const std::string new_program =
      "#!/bin/sh\n"
      "marker=\"$HOME/Library/Application Support/com.kelvorsmods.app/running.marker\"\n"
      "if [ -e \"$marker\" ]; then state=present; else state=absent; fi\n"
      "printf '%s\\n' \"$0\" \"$@\" \"marker $state\" > \"$HOME/proof\"\n";
  const std::string archive = make_tar_gz(
      {tar_folder("kelvors-mods-0.1.24/"), tar_file("kelvors-mods-0.1.24/kelvors-mods", new_program, 0755)});
  write_whole_file(tmp.path() / "update.tar.gz", archive);

  const std::string program = (bundle / "kelvors-mods").string();
  const std::string home_env = "HOME=" + home.string();
  const std::string archive_env = "KM_RELAUNCH_ARCHIVE=" + (tmp.path() / "update.tar.gz").string();
  const pid_t child = ::fork();
  if (child == 0) {
    const char* argv[] = {program.c_str(), "--first", "two words", nullptr};
    const char* envp[] = {home_env.c_str(), archive_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
    ::execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const int status = wait_for(child, std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(read_whole_file(home / "proof"), program + "\n--first\ntwo words\nmarker absent\n");
  // The old program is gone with its bundle; nothing temporary stayed beside it.
  EXPECT_EQ(read_whole_file(bundle / "kelvors-mods"), new_program);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(bundle.parent_path())) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"kelvors-mods"});
}

}  // namespace
}  // namespace km
