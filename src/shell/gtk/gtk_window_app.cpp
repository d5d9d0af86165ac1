// The GTK window application: the main window with the page and its bridge, and the desktop
// facilities the core uses (clipboard, browser, relaunch); it carries the shell's companion
// window and notification calls to gtk_companion_windows.cpp and gtk_notifications.cpp.
#include <gtk/gtk.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/app_config.h"
#include "core/core_texts.h"
#include "core/shell.h"
#include "core/text.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/page_files.h"
#include "shell/shell_texts.h"

namespace km {
namespace gtk {

namespace {

std::thread::id g_main_thread;

// How long a start tries for the program's id while the copy that holds it lets it go (it is
// ending, or it is a start that is about to end because this one, a relaunch, holds the lock).
constexpr std::chrono::milliseconds kAppIdClaimLimit{10'000};
constexpr std::chrono::milliseconds kAppIdRetryRound{100};
// Two ends of the page's web process closer together than this are said in a message.
constexpr std::chrono::seconds kWebProcessEndsApart{60};

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

gboolean run_posted_work(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Queues `work` for the main loop; callable from any thread.
void post_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_work, new std::function<void()>(std::move(work)), delete_posted_work);
}

// Runs `work` on the main thread and waits for its value (at once when already there).
template <class R>
R on_main_and_wait(std::function<R()> work) {
  if (on_main_thread()) return work();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  std::future<R> done = task->get_future();
  post_main([task] { (*task)(); });
  return done.get();
}

std::string gerror_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- PageReply ----

struct PageReply::State {
  uint64_t id;
  JSCContext* context;
  WebKitScriptMessageReply* reply;
  std::atomic<bool> answered{false};

  void answer_on_main(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  ~State() {
    JSCContext* held_context = context;
    WebKitScriptMessageReply* held_reply = reply;
    const bool unanswered = !answered.exchange(true);
    const uint64_t message_id = id;
    auto release = [held_context, held_reply, unanswered, message_id] {
      if (unanswered) {
        // Nothing will answer any more (the window is closing): settle the page's promise anyway.
        JSCValue* value = jsc_value_new_string(
            held_context, bridge_reply_json(message_id, err(std::string(shell_texts::kWindowClosing))).c_str());
        webkit_script_message_reply_return_value(held_reply, value);
        g_object_unref(value);
      }
      webkit_script_message_reply_unref(held_reply);
      g_object_unref(held_context);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_main(release);
    }
  }
};

PageReply::PageReply(uint64_t id, JSCContext* context, WebKitScriptMessageReply* reply)
    : state_(std::make_shared<State>()) {
  state_->id = id;
  state_->context = JSC_CONTEXT(g_object_ref(context));
  state_->reply = webkit_script_message_reply_ref(reply);
}

void PageReply::send(Result<CommandValue> value) const {
  std::string text = bridge_reply_json(state_->id, std::move(value));
  auto state = state_;
  auto deliver = [state, text = std::move(text)] {
    if (state->answered.exchange(true)) return;
    state->answer_on_main(text);
  };
  if (on_main_thread()) {
    deliver();
  } else {
    post_main(std::move(deliver));
  }
}

// ---- the application ----

namespace {

class GtkWindowApp final : public WindowApp, public ShellBackend {
 public:
  GtkWindowApp(bool automation, StartupActivation activation)
      : automation_(automation),
        activation_(std::move(activation)),
        companions_(
            automation, [this](const std::string& url) { return open_url(url); }, [this] { quit_loop(); }) {}

  int run(const WindowHooks& hooks) override {
    hooks_ = &hooks;
    loop_ = g_main_loop_new(nullptr, FALSE);
    build_main_window();
    // The desktop knows the window by the application's id.
    if (application_ != nullptr) gtk_application_add_window(application_, GTK_WINDOW(window_));
    take_startup_id();
    gtk_widget_show_all(window_);
    // Setup runs inside the loop with the window open; the page (and with it every page message)
    // is loaded only after it, so no command arrives before the state exists.
    post_main([this] {
      hooks_->on_loop_started(*this);
      webkit_web_view_load_uri(view_, std::string(kMainPageUri).c_str());
    });
    g_main_loop_run(loop_);
    if (hooks.on_loop_ended) hooks.on_loop_ended();
    keep_main_window_place(place_);
    release_app_id(application_);
    gtk_widget_hide(window_);
    companions_.hide_all();
    gdk_display_flush(gdk_display_get_default());
    return 0;
  }

  // ShellBackend
  void post_to_main(std::function<void()> work) override { post_main(std::move(work)); }

  void notify(const std::string& title, const std::string& body) override { post_desktop_notification(title, body); }

  bool main_window_in_front() override {
    return on_main_and_wait<bool>([this] {
      return window_ != nullptr && gtk_widget_get_visible(window_) && gtk_window_is_active(GTK_WINDOW(window_));
    });
  }

  Status write_clipboard(const std::string& text) override {
    std::string valid = utf8_lossy(text);
    return on_main_and_wait<Status>([valid] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (clipboard == nullptr) return Status(err(shell_texts::clipboard_failed("no clipboard")));
      gtk_clipboard_set_text(clipboard, valid.c_str(), static_cast<gint>(valid.size()));
      // Hand the text to the clipboard manager (when there is one) so it outlives the app.
      gtk_clipboard_store(clipboard);
      return ok_status();
    });
  }

  void set_badge(std::optional<uint64_t> count) override { post_launcher_count(count); }

  Status open_url(const std::string& url) override {
    KM_ASSIGN(std::string address, browser_url(url));
    return on_main_and_wait<Status>([address, url] {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        return Status(err(shell_texts::url_launch_failed(url, gerror_text(error))));
      }
      return ok_status();
    });
  }

  // Companion windows live on the main thread: each call is carried out there, in the order made.
  bool has_window(const std::string& label) override {
    return on_main_and_wait<bool>([this, label] { return companions_.contains(label); });
  }

  Status load_window_url(const std::string& label, const std::string& url) override {
    return on_main_and_wait<Status>([this, label, url] { return companions_.load_url(label, url); });
  }

  Status show_window(const std::string& label) override {
    return on_main_and_wait<Status>([this, label] { return companions_.show(label); });
  }

  Status focus_window(const std::string& label) override {
    return on_main_and_wait<Status>([this, label] { return companions_.focus(label); });
  }

  Status create_window(const WebViewWindowSpec& spec) override {
    return on_main_and_wait<Status>([this, spec] { return companions_.create(context_, spec); });
  }

  void request_exit() override {
    post_main([this] {
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    });
  }

  void request_restart() override {
    // The flag is set before the loop can end, so run()'s caller always sees it.
    restart_ = true;
    request_exit();
  }

  // WindowApp
  bool restart_requested() const override { return restart_; }

  AppIdClaim claim_app_id(bool hand_over) override {
    const auto deadline = std::chrono::steady_clock::now() + kAppIdClaimLimit;
    for (;;) {
      // A later start's request for the window brings forward what this start shows by then.
      const RegisteredApplication registered = register_app_id([this] { present_shown_window(); });
      if (registered.how == Registration::Held) {
        application_ = registered.app;
        return AppIdClaim::Owned;
      }
      if (registered.how == Registration::NoBus) return AppIdClaim::NoBus;
      if (hand_over) {
        const PresentAnswer answer = ask_running_copy_to_present(activation_);
        if (answer == PresentAnswer::Presented) return AppIdClaim::HandedOver;
        if (answer == PresentAnswer::Silent) return AppIdClaim::NotAnswered;
        // It let the id go without answering: it is ending, and the id is free to ask for again.
      } else {
        serve_while_waiting(kAppIdRetryRound);
      }
      if (std::chrono::steady_clock::now() >= deadline) return AppIdClaim::NotAnswered;
    }
  }

  void serve_while_waiting(std::chrono::milliseconds span) override {
    bool over = false;
    g_timeout_add(static_cast<guint>(span.count()), on_wait_over, &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
  }

  void show_start_problem(const std::string& headline, const std::string& details) override {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kProductName).c_str());
    set_window_icon(dialog);
    // The commands that mend the folder can be copied from the window.
    GList* labels =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* item = labels; item != nullptr; item = item->next) {
      if (GTK_IS_LABEL(item->data)) gtk_label_set_selectable(GTK_LABEL(item->data), TRUE);
    }
    g_list_free(labels);
    if (application_ != nullptr) gtk_application_add_window(application_, GTK_WINDOW(dialog));
    problem_dialog_ = dialog;
    gtk_dialog_run(GTK_DIALOG(dialog));
    problem_dialog_ = nullptr;
    gtk_widget_destroy(dialog);
    gdk_display_flush(gdk_display_get_default());
  }

 private:
  // ---- main window ----

  void build_main_window() {
    context_ = webkit_web_context_new_ephemeral();
    // The companion windows share the context (so a test driver sees them too), never the page.
    register_page_scheme(context_, [this](WebKitWebView* view) { return view != nullptr && view == view_; });
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge exists only in the app's own page, never in anything else the view might show.
    const std::string page_pattern = std::string(kPageOrigin) + "/*";
    const gchar* const allowed_pages[] = {page_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(std::string(page_bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_page_message),
                     this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Under a test driver the page's console goes to the standard output, where the tests see it.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_main_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(on_main_view_close), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_main_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    intercept_file_drops(GTK_WIDGET(view_), [this](std::vector<std::string> paths) { deliver_drop(paths); });

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(config::kProductName).c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    set_minimum_size(window_);
    set_window_icon(window_);
    restore_place();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_main_window_delete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_main_key_press), this);
    g_signal_connect(window_, "size-allocate", G_CALLBACK(on_main_size_allocate), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_main_window_state), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_main_window_mapped), this);
    // A click on one of our notifications brings the window forward.
    on_notification_click([this](const std::string& token) {
      if (!token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  static void set_minimum_size(GtkWidget* window) {
    GdkGeometry geometry{};
    geometry.min_width = config::kMainWindowMinWidth;
    geometry.min_height = config::kMainWindowMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  // Every size the icon theme has, so the desktop picks the one it draws (a title bar, a task
  // switcher) rather than scaling one up.
  static void set_window_icon(GtkWidget* window) {
    GList* icons = window_icons();
    if (icons == nullptr) return;
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }

  // ---- the window's size and zoom, from one run to the next ----

  // The size it was left at, within the screen it opens on, and the page's zoom.
  void restore_place() {
    place_ = read_main_window_place();
    int width = static_cast<int>(place_.width);
    int height = static_cast<int>(place_.height);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0) width = std::max(std::min(width, area.width), config::kMainWindowMinWidth);
      if (area.height > 0) height = std::max(std::min(height, area.height), config::kMainWindowMinHeight);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    if (place_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    webkit_web_view_set_zoom_level(view_, place_.zoom_percent / 100.0);
  }

  // The size is the one to come back to only while the window is neither maximized nor filling the
  // screen nor tiled by the desktop.
  static void on_main_size_allocate(GtkWidget* window, GdkRectangle*, gpointer self) {
    auto* app = static_cast<GtkWindowApp*>(self);
    GdkWindow* surface = gtk_widget_get_window(window);
    if (surface == nullptr) return;
    const GdkWindowState state = gdk_window_get_state(surface);
    if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) != 0) return;
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    if (width > 0 && height > 0) {
      app->place_.width = static_cast<uint32_t>(width);
      app->place_.height = static_cast<uint32_t>(height);
    }
  }

  static gboolean on_main_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0)
      static_cast<GtkWindowApp*>(self)->place_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
  }

  void zoom(int direction) {
    place_.zoom_percent = next_zoom_percent(place_.zoom_percent, direction);
    webkit_web_view_set_zoom_level(view_, place_.zoom_percent / 100.0);
  }

  // The shortcuts are the window's before the page sees the key.
  static gboolean on_main_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* app = static_cast<GtkWindowApp*>(self);
    switch (window_shortcut_of(event)) {
      case WindowShortcut::None: return FALSE;
      // Closing the main window ends the program, as its close button does.
      case WindowShortcut::Quit:
      case WindowShortcut::CloseWindow: app->quit_loop(); return TRUE;
      case WindowShortcut::ZoomIn: app->zoom(1); return TRUE;
      case WindowShortcut::ZoomOut: app->zoom(-1); return TRUE;
      case WindowShortcut::ZoomReset: app->zoom(0); return TRUE;
    }
    return FALSE;
  }

  // ---- the desktop's startup notification ----

  // The start the desktop announced (its busy cursor, its launch feedback) ends when the window is
  // mapped, and the desktop may give it the focus: under X11 by DESKTOP_STARTUP_ID, which GTK also
  // ends by itself, under Wayland by XDG_ACTIVATION_TOKEN, which GTK 3 does not read.
  void take_startup_id() {
    bool wayland = false;
#ifdef GDK_WINDOWING_WAYLAND
    wayland = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#endif
    const std::string& id = wayland ? activation_.activation_token : activation_.startup_id;
    if (!id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), id.c_str());
  }

  // What a later start's request for the window brings forward: the main window, or the message
  // of a start that cannot run; before either is up, the window comes up by itself anyway.
  void present_shown_window() {
    if (window_ != nullptr)
      gtk_window_present(GTK_WINDOW(window_));
    else if (problem_dialog_ != nullptr)
      gtk_window_present(GTK_WINDOW(problem_dialog_));
  }

  static gboolean on_wait_over(gpointer over) {
    *static_cast<bool*>(over) = true;
    return G_SOURCE_REMOVE;
  }

  void quit_loop() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  static gboolean on_main_window_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWindowApp*>(self)->quit_loop();
    return TRUE;  // the window stays until the process ends after the exit handling
  }

  static void on_main_view_close(WebKitWebView*, gpointer self) { static_cast<GtkWindowApp*>(self)->quit_loop(); }

  // The window is on the screen once the display server has mapped it, not when it was asked to show.
  static gboolean on_main_window_mapped(GtkWidget*, GdkEvent*, gpointer self) {
    auto* app = static_cast<GtkWindowApp*>(self);
    if (!app->window_shown_told_) {
      app->window_shown_told_ = true;
      if (app->hooks_ != nullptr && app->hooks_->on_window_shown) app->hooks_->on_window_shown();
    }
    return FALSE;
  }

  // ---- the page is up ----
  // The page counts as up once the app's page has finished loading and the answer to its first
  // command has gone back to it: then the web process runs, the page's scripts run and the bridge
  // works. A page whose web process fails leaves the window empty and never gets there.

  static void on_main_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_app_page_uri(uri)) return;
    auto* app = static_cast<GtkWindowApp*>(self);
    app->page_loaded_ = true;
    app->tell_page_ready();
  }

  // On the main thread, after the answer itself has been queued there.
  void note_command_answered() {
    post_main([this] {
      first_command_answered_ = true;
      tell_page_ready();
    });
  }

  void tell_page_ready() {
    if (page_ready_told_ || !page_loaded_ || !first_command_answered_) return;
    page_ready_told_ = true;
    if (hooks_ != nullptr && hooks_->on_page_ready) hooks_->on_page_ready();
  }

  // ---- the page's web process ends ----
  // A driver fault or the out-of-memory killer can end the web process that shows the page: the
  // page is loaded again at once in a new one, and says so. When it ends again within a minute,
  // a message says so with WebKit's reason, and the page is loaded again once the player has read it.

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    static_cast<GtkWindowApp*>(self)->after_web_process_end(reason);
  }

  static std::string_view web_process_end_words(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: return shell_texts::kWebProcessCrashed;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return shell_texts::kWebProcessOutOfMemory;
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return shell_texts::kWebProcessEndedByApp;
    }
    return shell_texts::kWebProcessCrashed;
  }

  void after_web_process_end(WebKitWebProcessTerminationReason reason) {
    const auto now = std::chrono::steady_clock::now();
    const bool again = last_web_process_end_ && now - *last_web_process_end_ < kWebProcessEndsApart;
    last_web_process_end_ = now;
    if (!again) {
      webkit_web_view_load_uri(view_, std::string(kMainPageAfterRestartUri).c_str());
      return;
    }
    if (page_stopped_dialog_ != nullptr) return;  // said already; its answer loads the page
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_NONE, "%s", std::string(shell_texts::kPageStoppedAgain).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             shell_texts::page_stopped_again(web_process_end_words(reason)).c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(shell_texts::kLoadPageAgain).c_str(), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kProductName).c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_page_stopped_answered), this);
    page_stopped_dialog_ = dialog;
    gtk_widget_show_all(dialog);
  }

  static void on_page_stopped_answered(GtkDialog* dialog, gint, gpointer self) {
    auto* app = static_cast<GtkWindowApp*>(self);
    app->page_stopped_dialog_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    webkit_web_view_load_uri(app->view_, std::string(kMainPageAfterRestartUri).c_str());
  }

  // A view opens no new window and follows only the addresses `allowed` accepts; everything else
  // is left to WebKit's default handling.
  static gboolean keep_view_within(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   bool (*allowed)(std::string_view uri)) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !allowed(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_main_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
    return keep_view_within(decision, type, is_app_page_uri);
  }

  // ---- automation (WebKitWebDriver) ----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::kExecutableName).c_str());
    webkit_application_info_set_version(info, 0, 1, 23);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
  }

  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkWindowApp*>(self)->view_;  // the session drives the main view itself
  }

  // ---- the page bridge ----

  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
    static_cast<GtkWindowApp*>(self)->handle_page_message(value, reply);
    return TRUE;
  }

  void handle_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    const char* page_uri = webkit_web_view_get_uri(view_);
    if (page_uri == nullptr || !is_app_page_uri(page_uri)) {
      PageReply(0, context, reply).send(err(std::string(shell_texts::kMessageFromElsewhere)));
      return;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw != nullptr ? raw : "";
      g_free(raw);
    }
    auto message = parse_bridge_message(text);
    if (!message.ok()) {
      PageReply(0, context, reply).send(err(message.error()));
      return;
    }
    dispatch(*message, PageReply(message->id, context, reply));
  }

  void dispatch(BridgeMessage& message, PageReply reply) {
    auto operation = allowed_page_operation(message.op);
    if (!operation) {
      reply.send(err(shell_texts::operation_refused(message.op)));
      return;
    }
    auto answer = [reply](Result<CommandValue> value) { reply.send(std::move(value)); };
    GtkWindow* parent = GTK_WINDOW(window_);
    switch (*operation) {
      case PageOperation::Call: {
        if (!message.command) {
          reply.send(err(shell_texts::invalid_bridge_message("missing field `command`")));
          return;
        }
        const std::string& name = *message.command;
        if (!message.args.is_object()) {
          reply.send(err(shell_texts::command_arguments_not_object(name)));
          return;
        }
        auto answer_command = [this, reply](Result<CommandValue> value) {
          reply.send(std::move(value));
          if (!page_ready_told_) note_command_answered();
        };
        if (!hooks_->on_command(name, std::move(message.args), answer_command)) {
          answer_command(err(shell_not_found_text(name)));
        }
        return;
      }
      case PageOperation::PickFolder: {
        auto options = read_pick_folder_options(message.args);
        if (!options.ok()) return reply.send(err(options.error()));
        return show_folder_picker(parent, *options, answer);
      }
      case PageOperation::PickFiles: {
        auto options = read_pick_files_options(message.args);
        if (!options.ok()) return reply.send(err(options.error()));
        return show_file_picker(parent, *options, [this, answer](Result<ordered_json> picked) {
          if (picked.ok()) offer_user_files(picked_paths(*picked));
          answer(std::move(picked));
        });
      }
      case PageOperation::Ask: {
        auto options = read_ask_options(message.args);
        if (!options.ok()) return reply.send(err(options.error()));
        return show_question(parent, *options, answer);
      }
      case PageOperation::OpenUrl: {
        auto options = read_open_url_options(message.args);
        if (!options.ok()) return reply.send(err(options.error()));
        Status opened = open_url(options->url);
        if (!opened.ok()) return reply.send(err(opened.error()));
        return reply.send(CommandValue(ordered_json(nullptr)));
      }
    }
  }

  // The files the user handed over are the only ones the page may have read on its behalf.
  void offer_user_files(const std::vector<std::string>& paths) {
    if (hooks_ != nullptr && hooks_->on_user_files && !paths.empty()) hooks_->on_user_files(paths);
  }

  static std::vector<std::string> picked_paths(const ordered_json& answer) {
    std::vector<std::string> paths;
    if (answer.is_string()) paths.push_back(answer.get<std::string>());
    if (answer.is_array()) {
      for (const auto& path : answer)
        if (path.is_string()) paths.push_back(path.get<std::string>());
    }
    return paths;
  }

  void deliver_drop(const std::vector<std::string>& paths) {
    const char* page_uri = webkit_web_view_get_uri(view_);
    if (page_uri == nullptr || !is_app_page_uri(page_uri)) return;
    offer_user_files(paths);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "drop", "s", file_drop_json(paths).c_str());
    webkit_web_view_call_async_javascript_function(view_, std::string(file_drop_function_body()).c_str(), -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

  bool automation_;
  StartupActivation activation_;
  GtkApplication* application_ = nullptr;
  GtkWidget* problem_dialog_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> last_web_process_end_;
  GtkWidget* page_stopped_dialog_ = nullptr;
  std::atomic<bool> restart_{false};
  // Main thread only, but page_ready_told_ is read (as a hint) where a command's answer is sent.
  bool page_loaded_ = false;
  bool first_command_answered_ = false;
  std::atomic<bool> page_ready_told_{false};
  bool window_shown_told_ = false;  // main thread only
  const WindowHooks* hooks_ = nullptr;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  CompanionWindows companions_;
  // Main thread only.
  MainWindowPlace place_;
};

}  // namespace
}  // namespace gtk

Result<std::unique_ptr<WindowApp>> make_gtk_window_app(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == kAutomationFlag) automation = true;
  }

  g_set_prgname(std::string(config::kExecutableName).c_str());
  g_set_application_name(std::string(config::kProductName).c_str());
  gtk::StartupActivation activation = gtk::take_startup_activation();
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string(shell_texts::kNoDisplay));
  gtk::g_main_thread = std::this_thread::get_id();
  return std::unique_ptr<WindowApp>(std::make_unique<gtk::GtkWindowApp>(automation, std::move(activation)));
}

}  // namespace km
