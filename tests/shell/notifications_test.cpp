// The notifications and the dock's count as the desktop receives them: a private session bus
// (dbus-daemon) with a fake notification service on it, which records each Notify call and every
// launcher-entry signal, and sends back a click.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/gtk/gtk_internal.h"
#include "support/fake_notification_service.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace km {
namespace {

using testing::FakeNotificationService;
using testing::PrivateSessionBus;
using testing::ScopedEnv;
using testing::TempDir;

// Waits until `done` holds, running the main context meanwhile (a click is handled there), at most
// a minute.
bool wait_running_main_context(const std::function<bool()>& done) {
  return testing::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      std::chrono::minutes(1));
}

// One bus and one desktop for the whole test program, as the process's session bus connection (the
// one the code under test keeps, and libnotify's proxy on it) lasts for good: made at the first use,
// ended (the bus by its pid) when the program ends. The test holds no connection of its own, so that
// a sender that does not keep its connection is caught. Before the bus ends, the process's
// connection is told not to end the program when the bus goes.
struct TestDesktop {
  PrivateSessionBus bus;
  std::unique_ptr<FakeNotificationService> desktop;
};
TestDesktop& test_desktop() {
  static TestDesktop* made = [] {
    auto* test = new TestDesktop;
    if (test->bus.address().empty()) return test;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", test->bus.address().c_str(), 1);
    test->desktop = std::make_unique<FakeNotificationService>(test->bus.address());
    return test;
  }();
  static const bool ends_with_the_program =
      std::atexit([] {
        if (!made->bus.address().empty()) {
          if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
          }
        }
        delete made;
      }) == 0;
  (void)ends_with_the_program;
  return *made;
}

class DesktopNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test_desktop().bus.address().empty()) << "dbus-daemon did not start";
    ASSERT_TRUE(test_desktop().desktop->serving());
  }
  FakeNotificationService& desktop() { return *test_desktop().desktop; }
};

TEST_F(DesktopNotifications, NameTheProgramByItsEntryAndIconAndAClickRaisesTheWindow) {
  FakeNotificationService& desktop = this->desktop();
  const size_t before = desktop.notify_calls().size();
  std::mutex clicked_mutex;
  std::vector<std::string> clicks;
  gtk::on_notification_click([&](const std::string& token) {
    std::lock_guard lock(clicked_mutex);
    clicks.push_back(token);
  });

  gtk::post_desktop_notification("Kelvor's Quorral 1.1.0 is ready", "Open Kelvor's Mods to update.");
  ASSERT_TRUE(wait_running_main_context([&] { return desktop.notify_calls().size() == before + 1; }));
  const std::string call = desktop.notify_calls().back();
  EXPECT_TRUE(call.starts_with(R"(("Kelvor's Mods", uint32 0, 'kelvors-mods', "Kelvor's Quorral 1.1.0 is ready", )"
                               R"("Open Kelvor's Mods to update.", ['default', "Kelvor's Mods"], {)"))
      << call;
  EXPECT_NE(call.find(R"('desktop-entry': <'com.kelvorsmods.app'>)"), std::string::npos) << call;

  desktop.click(desktop.last_id(), "token-from-the-desktop");
  ASSERT_TRUE(wait_running_main_context([&] {
    std::lock_guard lock(clicked_mutex);
    return !clicks.empty();
  }));
  std::lock_guard lock(clicked_mutex);
  EXPECT_EQ(clicks, std::vector<std::string>{"token-from-the-desktop"});
  gtk::on_notification_click(nullptr);
}

TEST_F(DesktopNotifications, TheCountGoesToTheDockAsTheLauncherEntrySignal) {
  FakeNotificationService& desktop = this->desktop();
  const size_t before = desktop.launcher_updates().size();
  gtk::post_launcher_count(3);
  gtk::post_launcher_count(std::nullopt);
  gtk::post_launcher_count(0);
  ASSERT_TRUE(wait_running_main_context([&] { return desktop.launcher_updates().size() == before + 3; }));
  const std::vector<std::string> all = desktop.launcher_updates();
  const std::string shown = "/com/kelvorsmods/app/LauncherEntry ('application://com.kelvorsmods.app.desktop', ";
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{shown + "{'count': <int64 3>, 'count-visible': <true>})",
                                      shown + "{'count': <int64 0>, 'count-visible': <false>})",
                                      shown + "{'count': <int64 0>, 'count-visible': <false>})"}));
}

// Without a session bus nothing is sent, and no bus is started for it.
TEST(SessionBus, TheAddressFromTheEnvironmentElseTheRuntimeFolderElseNone) {
  TempDir runtime;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    EXPECT_EQ(gtk::session_bus_address(), "unix:path=/run/user/1000/bus");
  }
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(gtk::session_bus_address(), std::nullopt);
  {
    ScopedEnv empty("DBUS_SESSION_BUS_ADDRESS", "");
    EXPECT_EQ(gtk::session_bus_address(), std::nullopt);
  }
  // A plain file named "bus" is no bus; a socket is.
  const std::string socket_path = (runtime.path() / "bus").string();
  std::FILE* plain = std::fopen(socket_path.c_str(), "w");
  ASSERT_NE(plain, nullptr);
  std::fclose(plain);
  EXPECT_EQ(gtk::session_bus_address(), std::nullopt);
  std::remove(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  socket_path.copy(where.sun_path, sizeof where.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  EXPECT_EQ(gtk::session_bus_address(), "unix:path=" + socket_path);
  ::close(fd);
  {
    ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(gtk::session_bus_address(), std::nullopt);
  }
}

}  // namespace
}  // namespace km
