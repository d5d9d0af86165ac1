// A stand-in for the desktop's notification daemon on the session bus named by
// DBUS_SESSION_BUS_ADDRESS: it owns org.freedesktop.Notifications, answers every Notify with a new
// id and appends the notification's summary and body, one line each notification, to the file
// named by its first argument, in the order the calls arrive. Once it owns the name it creates the
// file named by its second argument. It runs until it is stopped.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

std::string g_log_path;
std::string g_ready_path;
guint32 g_next_id = 1;
GDBusNodeInfo* g_node = nullptr;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    if (FILE* log = std::fopen(g_log_path.c_str(), "a")) {
      std::fprintf(log, "%s | %s\n", summary, body);
      std::fclose(log);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
  } else if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "GetCapabilities") {
    const gchar* none[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
  } else {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "km-tests", "1", "1.2"));
  }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", g_node->interfaces[0], &kVtable,
                                    nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  if (FILE* ready = std::fopen(g_ready_path.c_str(), "w")) std::fclose(ready);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "fake notification daemon: the name is taken or the bus is gone\n");
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOG READY\n", argv[0]);
    return 2;
  }
  g_log_path = argv[1];
  g_ready_path = argv[2];
  g_node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
