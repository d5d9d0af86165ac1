// The companion windows: each shows its companion's own local page, with no bridge.
#include <string>

#include "shell/gtk/gtk_internal.h"
#include "shell/shell_texts.h"

namespace km::gtk {

CompanionWindows::CompanionWindows(bool automation, std::function<Status(const std::string&)> open_url,
                                   std::function<void()> quit)
    : automation_(automation), open_url_(std::move(open_url)), quit_(std::move(quit)) {}

// One open companion window. Owned by its GtkWindow (freed when the window goes), found through
// `companions_` while it is open.
struct CompanionWindows::CompanionWindow {
  CompanionWindows* owner = nullptr;
  std::string label;
  std::string origin;  // the one origin its view may show
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

CompanionWindows::CompanionWindow* CompanionWindows::find_companion(const std::string& label) {
  auto found = companions_.find(label);
  return found == companions_.end() ? nullptr : found->second;
}

bool CompanionWindows::contains(const std::string& label) const { return companions_.contains(label); }

Status CompanionWindows::load_url(const std::string& label, const std::string& url) {
  CompanionWindow* companion = find_companion(label);
  if (companion == nullptr) return err(shell_texts::window_not_open(label));
  return load_companion_page(*companion, url);
}

Status CompanionWindows::show(const std::string& label) {
  CompanionWindow* companion = find_companion(label);
  if (companion == nullptr) return err(shell_texts::window_not_open(label));
  gtk_widget_show_all(companion->window);
  return ok_status();
}

Status CompanionWindows::focus(const std::string& label) {
  CompanionWindow* companion = find_companion(label);
  if (companion == nullptr) return err(shell_texts::window_not_open(label));
  gtk_window_present(GTK_WINDOW(companion->window));
  return ok_status();
}

void CompanionWindows::hide_all() {
  for (auto& [label, companion] : companions_) gtk_widget_hide(companion->window);
}

Status CompanionWindows::load_companion_page(CompanionWindow& companion, const std::string& url) {
  auto origin = web_origin(url);
  if (!is_companion_window_uri(url) || !origin) return err(shell_texts::window_url_refused(url));
  companion.origin = *origin;
  webkit_web_view_load_uri(companion.view, url.c_str());
  return ok_status();
}

Status CompanionWindows::create(WebKitWebContext* context, const WebViewWindowSpec& spec) {
  auto origin = web_origin(spec.url);
  if (!is_companion_window_uri(spec.url) || !origin) return err(shell_texts::window_url_refused(spec.url));
  if (companions_.contains(spec.label)) return err(shell_texts::window_already_open(spec.label));

  // A content manager of its own with no script and no message handler: the companion's page
  // never sees kmShell nor any channel to the app. The page scheme refuses this view too.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* companion = new CompanionWindow{this, spec.label, *origin, window, view};
  g_object_set_data_full(G_OBJECT(window), "km-companion-window", companion,
                         [](gpointer data) { delete static_cast<CompanionWindow*>(data); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_companion_decide_policy), companion);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
  // The page (or a test driver) closing its view closes the window, like the user would.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_companion_destroyed), companion);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_companion_key_press), companion);

  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.content_width, spec.content_height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry geometry{};
  geometry.min_width = spec.min_content_width;
  geometry.min_height = spec.min_content_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  companions_[spec.label] = companion;

  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return ok_status();
}

void CompanionWindows::on_companion_destroyed(GtkWidget*, gpointer data) {
  auto* companion = static_cast<CompanionWindow*>(data);
  companion->owner->companions_.erase(companion->label);
}

// Ctrl+W closes the window as its close button does, and Ctrl+Q ends the program; the zoom keys are
// left to the companion's page.
gboolean CompanionWindows::on_companion_key_press(GtkWidget* window, GdkEventKey* event, gpointer data) {
  auto* companion = static_cast<CompanionWindow*>(data);
  switch (window_shortcut_of(event)) {
    case WindowShortcut::CloseWindow: gtk_window_close(GTK_WINDOW(window)); return TRUE;
    case WindowShortcut::Quit:
      if (companion->owner->quit_) companion->owner->quit_();
      return TRUE;
    default: return FALSE;
  }
}

// The view shows its companion's own origin only. A link the user follows elsewhere opens in the
// browser when it is https; everything else (other local ports, the app's scheme, files, plain
// http, and whatever the page tries by itself) is dropped. No view opens a window of its own.
gboolean CompanionWindows::on_companion_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                                      WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* companion = static_cast<CompanionWindow*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri != nullptr ? uri : "";
  switch (companion_navigation(companion->origin, address)) {
    case CompanionNavigation::Stay:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
      // A link meant for a new window of its own page opens in this one.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(view, address.c_str());
      return TRUE;
    case CompanionNavigation::ToBrowser:
      webkit_policy_decision_ignore(decision);
      if (webkit_navigation_action_is_user_gesture(action)) (void)companion->owner->open_url_(address);
      return TRUE;
    case CompanionNavigation::Refuse: break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace km::gtk
