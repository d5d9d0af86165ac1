// Desktop notifications through libnotify, and the dock's count through the launcher-entry signal.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/app_config.h"
#include "core/side_thread.h"
#include "core/text.h"
#include "shell/gtk/gtk_internal.h"

namespace km::gtk {

namespace {

// The desktop's work is done on a thread of its own, so no caller waits: libnotify talks to the
// desktop synchronously and may wait for a missing daemon, and so may a bus connection. It is the
// only thread that does it, one job after another in the order they were asked for. It runs no
// main loop: what the bus sends back (a click on a notification) is handled in the main thread's.
class DesktopPoster {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (!started_) {
      if (!start_detached_thread([this] { run_queued(); }).ok()) {
        // No thread, no notification: ignored like every other failure of these.
        queue_.clear();
        return;
      }
      started_ = true;
    }
    queued_.notify_one();
  }

 private:
  void run_queued() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

DesktopPoster& poster() {
  static auto* poster = new DesktopPoster;  // never destroyed: its thread outlives main
  return *poster;
}

std::mutex g_click_mutex;
std::function<void(const std::string&)> g_click;

// The default action's "clicked": on the main thread (the bus's answers are handled there).
void on_notification_clicked(NotifyNotification* note, char*, gpointer) {
  const char* token = notify_notification_get_activation_token(note);
  std::function<void(const std::string&)> click;
  {
    std::lock_guard lock(g_click_mutex);
    click = g_click;
  }
  if (click) click(token != nullptr ? token : "");
}

// The notification lives until the desktop says it is closed, so that its click still reaches it.
void on_notification_closed(NotifyNotification* note, gpointer) { g_object_unref(note); }

void show_notification(const std::string& title, const std::string& body) {
  if (!session_bus_address()) return;
  static const bool ready = notify_init(std::string(config::kProductName).c_str());
  if (!ready) return;
  NotifyNotification* note =
      notify_notification_new(title.c_str(), body.c_str(), std::string(kNotificationIcon).c_str());
  // The desktop names the program and shows its icon by its desktop entry.
  notify_notification_set_hint(note, "desktop-entry", g_variant_new_string(std::string(kDesktopEntryId).c_str()));
  notify_notification_add_action(note, "default", std::string(config::kProductName).c_str(), on_notification_clicked,
                                 nullptr, nullptr);
  g_signal_connect(note, "closed", G_CALLBACK(on_notification_closed), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(note, &error)) {
    if (error != nullptr) g_error_free(error);
    g_object_unref(note);
  }
}

// The session bus connection the count is sent on, held for the life of the process. GLib keeps
// only a weak hold on the shared connection: dropped right after the emission, it may be closed
// before its worker has written the queued signal, and the count is lost; and a dock forgets an
// entry whose sender has left the bus. Only the notification thread uses it.
GDBusConnection* launcher_connection() {
  static GDBusConnection* bus = nullptr;
  if (bus != nullptr && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
  if (bus == nullptr) {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error != nullptr) g_error_free(error);
  }
  return bus;
}

void send_launcher_count(std::optional<uint64_t> count) {
  if (!session_bus_address()) return;
  GDBusConnection* bus = launcher_connection();
  if (bus == nullptr) return;
  GError* error = nullptr;
  const std::string app_uri = "application://" + std::string(kDesktopEntryId) + ".desktop";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value() && *count > 0));
  if (!g_dbus_connection_emit_signal(bus, nullptr, std::string(kLauncherEntryPath).c_str(),
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error)) {
    if (error != nullptr) g_error_free(error);
  }
}

}  // namespace

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return std::string(address);
  // Where the desktop's session bus listens when the variable is not passed on (systemd's user bus).
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    std::error_code ec;
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

void on_notification_click(std::function<void(const std::string& activation_token)> click) {
  std::lock_guard lock(g_click_mutex);
  g_click = std::move(click);
}

void post_desktop_notification(const std::string& title, const std::string& body) {
  poster().post([title = utf8_lossy(title), body = utf8_lossy(body)] { show_notification(title, body); });
}

void post_launcher_count(std::optional<uint64_t> count) {
  poster().post([count] { send_launcher_count(count); });
}

}  // namespace km::gtk
