// The desktop's side of the notifications, for a test's own session bus: a fake notification
// service (org.freedesktop.Notifications) that records each Notify call, answers it with a new id
// and sends back a click, and a dock that records every launcher-entry signal
// (com.canonical.Unity.LauncherEntry "Update").
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace km::testing {

// Serves on its own connection to the bus at `address`, from a main context on a thread of its
// own, from when it is made (serving() says whether it owns the service's name then) until it is
// destroyed.
class FakeNotificationService {
 public:
  // Called on the service's thread with each Notify call's summary and body, in the order the calls
  // arrive.
  using NotifyWatcher = std::function<void(const std::string& summary, const std::string& body)>;

  explicit FakeNotificationService(const std::string& address, NotifyWatcher watch = {}) : watch_(std::move(watch)) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  bool serving() const { return serving_; }

  // Each Notify call's arguments and each Update signal's (its object path, then its arguments), as
  // GVariant text.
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
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "ActivationToken",
                                  g_variant_new("(us)", id, token.c_str()), nullptr);
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
  }

  // The id the last Notify call was answered with; ids go on across services in one process, as a
  // notification shown through an earlier one may still listen for its own.
  uint32_t last_id() const {
    std::lock_guard lock(mutex_);
    return last_id_;
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";
  static constexpr const char* kInterfaceXml = R"(<node>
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
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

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
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_launcher_update, this, nullptr);
      // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 is DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", kInterface, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned != nullptr) {
        guint32 answer = 0;
        g_variant_get(owned, "(u)", &answer);
        serving_ = answer == 1;
        g_variant_unref(owned);
      }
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
    auto* service = static_cast<FakeNotificationService*>(self);
    const std::string name = method;
    if (name == "Notify") {
      gchar* text = g_variant_print(parameters, TRUE);
      static std::atomic<uint32_t> next_id{40};
      const uint32_t id = ++next_id;
      {
        std::lock_guard lock(service->mutex_);
        service->notify_calls_.push_back(text);
        service->last_id_ = id;
      }
      g_free(text);
      if (service->watch_) {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        service->watch_(summary, body);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "km-tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static void on_launcher_update(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
    auto* service = static_cast<FakeNotificationService*>(self);
    gchar* text = g_variant_print(parameters, TRUE);
    std::lock_guard lock(service->mutex_);
    service->launcher_updates_.push_back(std::string(path) + " " + text);
    g_free(text);
  }

  const NotifyWatcher watch_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool serving_ = false;
  std::vector<std::string> notify_calls_;
  std::vector<std::string> launcher_updates_;
  uint32_t last_id_ = 0;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace km::testing
