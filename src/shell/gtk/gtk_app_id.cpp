// The program's application id on the session bus: the running window program is the
// GtkApplication of the id, and a second start asks it, through the bus, to bring its window
// forward (org.freedesktop.Application.Activate, the call GApplication answers by emitting
// "activate"). What a start does with the answer is app_main's to decide (the id is the rule of one
// window program per desktop session, whatever data folder a start would use; the data folder's
// lock, core/instance_lock.h, is the rule underneath, for starts without a bus and between
// sessions); this file takes the id, asks its holder and gives it up.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "core/app_config.h"
#include "shell/gtk/gtk_internal.h"

namespace km::gtk {
namespace {

// How long the running copy has to answer: it answers from its main loop, which a long start-up
// step can hold for a while.
constexpr int kPresentCallLimitMs = 10'000;

std::string application_id() { return std::string(config::kIdentifier); }

// The object path GApplication exports its interfaces at: "/" and the id, dots made slashes.
std::string application_object_path() {
  std::string path = "/" + application_id();
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

void on_activate(GApplication*, gpointer present) { (*static_cast<std::function<void()>*>(present))(); }

}  // namespace

StartupActivation take_startup_activation() {
  StartupActivation activation;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id != nullptr && g_utf8_validate(id, -1, nullptr))
    activation.startup_id = id;
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token != nullptr && g_utf8_validate(token, -1, nullptr))
    activation.activation_token = token;
  return activation;
}

RegisteredApplication register_app_id(std::function<void()> present) {
  GtkApplication* app = gtk_application_new(application_id().c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Kept for the life of the process, as the application is.
  auto* presenter = new std::function<void()>(std::move(present));
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), presenter);
  GError* error = nullptr;
  const gboolean registered = g_application_register(G_APPLICATION(app), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  // Without a session bus the application registers as a local one that nothing can reach.
  if (!registered || g_application_get_dbus_connection(G_APPLICATION(app)) == nullptr) {
    g_object_unref(app);
    return {nullptr, Registration::NoBus};
  }
  // The proxy of another holder stays until the process ends: a registered application freed before
  // then warns that it never left the bus, and a start that finds the id held ends soon anyway.
  if (g_application_get_is_remote(G_APPLICATION(app))) return {nullptr, Registration::HeldByAnother};
  return {app, Registration::Held};
}

void release_app_id(GtkApplication* app) {
  if (app == nullptr) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  if (bus == nullptr) return;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", application_id().c_str()), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

PresentAnswer ask_running_copy_to_present(const StartupActivation& activation) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return PresentAnswer::Gone;
  }
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  // What lets the desktop give the window the focus and end this start's busy cursor.
  if (!activation.startup_id.empty())
    g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id",
                          g_variant_new_string(activation.startup_id.c_str()));
  if (!activation.activation_token.empty())
    g_variant_builder_add(&platform_data, "{sv}", "activation-token",
                          g_variant_new_string(activation.activation_token.c_str()));
  GVariant* reply =
      g_dbus_connection_call_sync(bus, application_id().c_str(), application_object_path().c_str(),
                                  "org.freedesktop.Application", "Activate", g_variant_new("(a{sv})", &platform_data),
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kPresentCallLimitMs, nullptr, &error);
  // A copy that lets the id go before it answers (it is ending) closes its connection unanswered;
  // one that holds it and does not answer in time is stuck.
  const bool silent = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (error != nullptr) g_error_free(error);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply != nullptr) return PresentAnswer::Presented;
  return silent ? PresentAnswer::Silent : PresentAnswer::Gone;
}

}  // namespace km::gtk
