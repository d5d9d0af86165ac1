#include "core/quit_signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace km {
namespace {

// The watcher ends the process with 100 plus the number of the first quit signal it is told of.
[[noreturn]] void end_with(int signal) { std::_Exit(100 + signal); }

// Started as under nohup (SIGHUP ignored), watches and raises the signals in order, then waits for
// the watcher to end the process.
[[noreturn]] void watch_and_raise(IgnoredQuitSignals ignored, std::initializer_list<int> raised) {
  ::signal(SIGHUP, SIG_IGN);
  if (!watch_quit_signals(end_with, ignored).ok()) std::_Exit(1);
  for (int sig : raised) ::raise(sig);
  for (;;) ::pause();
}

TEST(QuitSignalsDeathTest, EachReachesTheWatcherWithItsNumberAndAnIgnoredOneAsAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using ::testing::ExitedWithCode;
  EXPECT_EXIT(watch_and_raise(IgnoredQuitSignals::answered, {SIGINT}), ExitedWithCode(100 + SIGINT), "");
  EXPECT_EXIT(watch_and_raise(IgnoredQuitSignals::answered, {SIGTERM}), ExitedWithCode(100 + SIGTERM), "");
  EXPECT_EXIT(watch_and_raise(IgnoredQuitSignals::answered, {SIGHUP}), ExitedWithCode(100 + SIGHUP), "");
  // The ignored SIGHUP is dropped; the SIGTERM after it is the first the watcher hears of.
  EXPECT_EXIT(watch_and_raise(IgnoredQuitSignals::stay_ignored, {SIGHUP, SIGTERM}), ExitedWithCode(100 + SIGTERM), "");
}

}  // namespace
}  // namespace km
