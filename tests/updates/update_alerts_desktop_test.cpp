// The alerts of one update_alerts call reach the desktop in the order of `pending`: the GTK
// backend's notifications, shown by a process of their own (the alerts probe) through libnotify,
// arrive at a stand-in notification daemon on a private session bus. Each run is a fresh process,
// so each has its own notification thread to race with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/wait_until.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::PrivateSessionBus;
using km::testing::TempDir;
using km::testing::wait_until;

// A child process with `argv`, the session bus `bus` and its output in `log`; stdin from `in` (or
// /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::string& bus, const fs::path& log, int in = -1) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int input = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
    if (input >= 0) ::dup2(input, 0);
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus, "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

void stop(pid_t child) {
  if (child <= 0) return;
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

using testing::read_text;

size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(UpdateAlertsDesktop, TheNotificationsOfOneCallArriveInPendingOrder) {
#if !defined(KM_ALERTS_PROBE) || !defined(KM_FAKE_NOTIFICATION_DAEMON)
  GTEST_SKIP() << "built without the GTK backend";
#else
  TempDir tmp;
  const PrivateSessionBus session_bus;
  ASSERT_FALSE(session_bus.address().empty()) << "dbus-daemon did not start";
  const std::string& bus = session_bus.address();
  const fs::path log = tmp.path() / "processes.log";
  const fs::path received = tmp.path() / "received";
  const fs::path ready = tmp.path() / "ready";
  const pid_t notifications = spawn({KM_FAKE_NOTIFICATION_DAEMON, received.string(), ready.string()}, bus, log);
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); })) << read_text(log);

  const std::string one_call =
      "Kelvor's Ledger 2.3.0 is ready | Open Kelvor's Mods to update.\n"
      "Kelvor's Compass 1.4.0 is ready | Open Kelvor's Mods to update.\n";
  size_t before = 0;  // the received bytes of the runs before
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const fs::path settings = tmp.path() / ("settings-" + std::to_string(run));
    fs::create_directories(settings);
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const fs::path output = tmp.path() / ("probe-" + std::to_string(run));
    const pid_t probe = spawn({KM_ALERTS_PROBE, settings.string()}, bus, output, input[0]);
    ::close(input[0]);
    const bool arrived = wait_until([&] { return line_count(read_text(received).substr(before)) >= 2; });
    ::close(input[1]);  // the probe ends
    int status = 0;
    ::waitpid(probe, &status, 0);
    ASSERT_TRUE(arrived) << read_text(output) << read_text(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(output);
    EXPECT_EQ(read_text(output), "2\n");
    const std::string text = read_text(received);
    EXPECT_EQ(text.substr(before), one_call);
    before = text.size();
  }
  stop(notifications);
#endif
}

}  // namespace
}  // namespace km
