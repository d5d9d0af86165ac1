// The notifications and the dock's count as the desktop receives them: a private session bus
// (dbus-daemon) with a fake notification service on it, which records each Notify call and every
// launcher-entry signal, and sends back a click.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_internal.h"
#include "support/temp_dir.h"

namespace km {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Waits until `done` holds, running the main context meanwhile (a click is handled there), at most
// a minute.
bool wait_running_main_context(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A session bus of its own: dbus-daemon, ended by its pid.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char address[512] = {};
    if (std::fscanf(out, "%511s %d", address, &pid_) == 2) address_ = address;
    ::pclose(out);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The desktop's side: the notification service, and a dock that listens for the launcher entry.
// Runs its own main context on its own thread.
class FakeDesktop {
 public:
  explicit FakeDesktop(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~FakeDesktop() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool serving() const { return connection_ != nullptr; }

  // Each Notify call's arguments and each Update signal's, as GVariant text.
  std::vector<std::string> notify_calls() const {
    std::lock_guard lock(mutex_);
    return notify_calls_;
  }
  std::vector<std::string> launcher_updates() const {
    std::lock_guard lock(mutex_);
    return launcher_updates_;
  }

  // The user clicks notification `id`: the activation token, then the default action.
  void click(uint32_t id, const std::string& token) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActivationToken",
                                  g_variant_new("(us)", id, token.c_str()), nullptr);
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
  }

  // The id the last Notify call was answered with; ids go on across fake desktops, as a
  // notification of an earlier one may still listen for its own.
  uint32_t last_id() const {
    std::lock_guard lock(mutex_);
    return last_id_;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (connection_ != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_launcher_update, this, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned != nullptr) g_variant_unref(owned);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    if (connection_ != nullptr) g_main_loop_run(loop_);
    if (connection_ != nullptr) g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* desktop = static_cast<FakeDesktop*>(self);
    const std::string name = method;
    if (name == "Notify") {
      gchar* text = g_variant_print(parameters, TRUE);
      static std::atomic<uint32_t> next_id{40};
      const uint32_t id = ++next_id;
      {
        std::lock_guard lock(desktop->mutex_);
        desktop->notify_calls_.push_back(text);
        desktop->last_id_ = id;
      }
      g_free(text);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static void on_launcher_update(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
    auto* desktop = static_cast<FakeDesktop*>(self);
    gchar* text = g_variant_print(parameters, TRUE);
    std::lock_guard lock(desktop->mutex_);
    desktop->launcher_updates_.push_back(std::string(path) + " " + text);
    g_free(text);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<std::string> notify_calls_;
  std::vector<std::string> launcher_updates_;
  uint32_t last_id_ = 0;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

// One bus and one desktop for the whole test program, as the process's session bus connection (the
// one the code under test keeps, and libnotify's proxy on it) lasts for good: made at the first use,
// ended (the bus by its pid) when the program ends. The test holds no connection of its own, so that
// a sender that does not keep its connection is caught. Before the bus ends, the process's
// connection is told not to end the program when the bus goes.
struct TestDesktop {
  PrivateSessionBus bus;
  std::unique_ptr<FakeDesktop> desktop;
};
TestDesktop& test_desktop() {
  static TestDesktop* made = [] {
    auto* test = new TestDesktop;
    if (test->bus.address().empty()) return test;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", test->bus.address().c_str(), 1);
    test->desktop = std::make_unique<FakeDesktop>(test->bus.address());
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
  FakeDesktop& desktop() { return *test_desktop().desktop; }
};

TEST_F(DesktopNotifications, NameTheProgramByItsEntryAndIconAndAClickRaisesTheWindow) {
  FakeDesktop& desktop = this->desktop();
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
  FakeDesktop& desktop = this->desktop();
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
