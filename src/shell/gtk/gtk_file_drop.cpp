// Files dropped on the main view. WebKit's own drop would hand the page no paths (and would
// navigate to a dropped file), so drags that carry files are taken over before WebKit sees them;
// every other drag (text inside the page) is left to WebKit.
#include <memory>

#include "core/text.h"
#include "shell/gtk/gtk_internal.h"

namespace km::gtk {

namespace {

struct DropState {
  std::function<void(std::vector<std::string>)> deliver;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  bool awaiting_data = false;
};

bool carries_files(GdkDragContext* context, const DropState& state) {
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == state.uri_list) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!carries_files(context, *state)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!carries_files(context, *state)) return FALSE;
  state->awaiting_data = true;
  gtk_drag_get_data(widget, context, state->uri_list, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!state->awaiting_data) return;  // WebKit's own request
  state->awaiting_data = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      // Only local files have a path; other addresses in the list are skipped.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.push_back(utf8_lossy(path));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  state->deliver(std::move(paths));
}

void free_drop_state(gpointer data, GClosure*) { delete static_cast<DropState*>(data); }

}  // namespace

void intercept_file_drops(GtkWidget* view, std::function<void(std::vector<std::string>)> deliver) {
  auto* state = new DropState{std::move(deliver)};
  // Connected before WebKit's class handlers run, so a TRUE answer keeps the drag from WebKit.
  g_signal_connect_data(view, "drag-motion", G_CALLBACK(on_drag_motion), state, free_drop_state, GConnectFlags(0));
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
}

}  // namespace km::gtk
