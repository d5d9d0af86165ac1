// Pieces of the GTK backend shared by its source files.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "core/json_read.h"
#include "core/result.h"
#include "core/shell.h"
#include "shell/page_bridge.h"

namespace km::gtk {

// Answers one page message exactly once with the reply's JSON text. Copies share the one answer;
// answering twice or from another thread is safe (the answer is sent on the main thread).
class PageReply {
 public:
  PageReply(uint64_t id, JSCContext* context, WebKitScriptMessageReply* reply);
  void send(Result<CommandValue> value) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Serves km://app/... from the embedded page files, to the views `serves` accepts only (the main
// view): any other view of the context, such as a companion window's, is refused every file.
void register_page_scheme(WebKitWebContext* context, std::function<bool(WebKitWebView*)> serves);

// The native dialogs. Each answers through `done` on the main thread, once.
using DialogDone = std::function<void(Result<ordered_json>)>;
void show_folder_picker(GtkWindow* parent, const PickFolderOptions& options, DialogDone done);
// The folder the folder picker opens at: the one the page asks for (the game folder when set, else
// the start the core chose from the places it searched) when it is a folder, else `home`.
std::string folder_picker_start(const std::optional<std::string>& asked, const std::string& home);
void show_file_picker(GtkWindow* parent, const PickFilesOptions& options, DialogDone done);
void show_question(GtkWindow* parent, const AskOptions& options, DialogDone done);

// File drops on the main view: delivered to `deliver` with the local paths, never to WebKit (its
// own drop would navigate to the file).
void intercept_file_drops(GtkWidget* view, std::function<void(std::vector<std::string>)> deliver);

// The installed desktop entry (com.kelvorsmods.app.desktop, named after the application id) by
// which notifications and the dock's count name the program, and the icon theme name the install
// step gives the program's icon.
inline constexpr std::string_view kDesktopEntryId = "com.kelvorsmods.app";
inline constexpr std::string_view kNotificationIcon = "kelvors-mods";
// The object path the launcher-entry signal is sent from; docks match the entry by its address.
inline constexpr std::string_view kLauncherEntryPath = "/com/kelvorsmods/app/LauncherEntry";

// The session bus, when the desktop has one: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in
// XDG_RUNTIME_DIR. None otherwise: notifications and the dock's count are then not sent, and no
// bus is started for them.
std::optional<std::string> session_bus_address();

// A desktop notification, shown on the one notification thread after those posted before it, with
// the program's icon, its desktop entry (the "desktop-entry" hint) and a default action; failures
// are ignored. Callable from any thread.
void post_desktop_notification(const std::string& title, const std::string& body);
// What a click on a notification (its default action) does: called on the main thread with the
// click's activation token, empty when the desktop sent none.
void on_notification_click(std::function<void(const std::string& activation_token)> click);

// The count on the dock's icon, sent as the com.canonical.Unity.LauncherEntry signal "Update" for
// the desktop entry (docks that know it show it); none or 0 hides it. Sent on the notification
// thread, in order with the notifications; failures are ignored. Callable from any thread.
void post_launcher_count(std::optional<uint64_t> count);

// The "create" handler of every view: no page opens a window of its own.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer);

// The program's application id on the session bus (gtk_app_id.cpp). What a desktop hands a start
// so that the window it brings up may take the focus; read before GTK starts, which takes
// DESKTOP_STARTUP_ID for itself.
struct StartupActivation {
  std::string startup_id;        // DESKTOP_STARTUP_ID (X11)
  std::string activation_token;  // XDG_ACTIVATION_TOKEN (Wayland)
};
StartupActivation take_startup_activation();
// Asks the session bus for the program's id, once. Held: `app` is the session's window program
// from now on; `present` runs on the main thread whenever a later start asks for the window.
// HeldByAnother: another process holds the id. NoBus: no session bus answers.
enum class Registration { Held, HeldByAnother, NoBus };
struct RegisteredApplication {
  GtkApplication* app = nullptr;
  Registration how = Registration::NoBus;
};
RegisteredApplication register_app_id(std::function<void()> present);
// Gives the id up once the window's loop has ended, so a relaunched build can take it at once.
void release_app_id(GtkApplication* app);
// A start that found the id held: asks the copy that holds it to bring its window forward.
// Presented: it did. Gone: it let the id go without answering (it is ending), or the bus is gone.
// Silent: it did not answer within the call's limit.
enum class PresentAnswer { Presented, Gone, Silent };
PresentAnswer ask_running_copy_to_present(const StartupActivation& activation);

// The companion windows, each showing its companion's own local page with no bridge, by label.
// Used on the main thread only.
class CompanionWindows {
 public:
  // `open_url` opens in the browser an https link the user follows out of a companion's page;
  // `quit` ends the program (Ctrl+Q in a companion window, as in the main one).
  CompanionWindows(bool automation, std::function<Status(const std::string& url)> open_url, std::function<void()> quit);

  bool contains(const std::string& label) const;
  Status load_url(const std::string& label, const std::string& url);
  Status show(const std::string& label);
  Status focus(const std::string& label);
  // The window shares `context` with the main view (so a test driver sees it too), never the page.
  Status create(WebKitWebContext* context, const WebViewWindowSpec& spec);
  void hide_all();

 private:
  struct CompanionWindow;
  CompanionWindow* find_companion(const std::string& label);
  static Status load_companion_page(CompanionWindow& companion, const std::string& url);
  static void on_companion_destroyed(GtkWidget*, gpointer data);
  static gboolean on_companion_key_press(GtkWidget* window, GdkEventKey* event, gpointer data);
  static gboolean on_companion_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data);

  bool automation_;
  std::function<Status(const std::string& url)> open_url_;
  std::function<void()> quit_;
  std::map<std::string, CompanionWindow*> companions_;
};

// The main window as the player left it (gtk_window_habits.cpp), kept from one run to the next as
// window.json in the settings folder: its size while not maximized, whether it was maximized, and the
// page's zoom in percent.
struct MainWindowPlace {
  uint32_t width = config::kMainWindowWidth;
  uint32_t height = config::kMainWindowHeight;
  bool maximized = false;
  uint32_t zoom_percent = 100;
  bool operator==(const MainWindowPlace&) const = default;
};
// The file's text read: a text it cannot read gives the defaults, a side below the window's minimum
// the minimum, and a zoom between the steps the nearest step.
MainWindowPlace main_window_place_from_json(std::string_view text);
std::string main_window_place_to_json(const MainWindowPlace& place);
// From and to the settings folder; a missing or unreadable file gives the defaults, and a write that
// fails is said on the standard error.
MainWindowPlace read_main_window_place();
void keep_main_window_place(const MainWindowPlace& place);
// The page's zoom, in percent, one step in (`direction` > 0) or out (< 0) from `percent`, kept
// between 50 and 300; 100 for 0.
uint32_t next_zoom_percent(uint32_t percent, int direction);

// The window's shortcuts: Ctrl+Q quits, Ctrl+W closes the window, Ctrl and plus (or =), minus or 0
// zoom the page in, out and back to 100 %, the keypad's keys too.
enum class WindowShortcut { None, Quit, CloseWindow, ZoomIn, ZoomOut, ZoomReset };
// A key press's shortcut from its key value, its modifiers and the key value its key has on the
// first keyboard layout, which counts when the pressed one types a letter of another script (Ctrl+Q
// on a Cyrillic layout still quits).
WindowShortcut window_shortcut(unsigned keyval, unsigned modifiers, unsigned first_layout_keyval);
WindowShortcut window_shortcut_of(const GdkEventKey* event);

// The program's icon in the sizes the install step puts in the icon theme (32, 128 and 256 pixels),
// decoded from the same files embedded in the program; free with g_list_free_full(icons,
// g_object_unref).
GList* window_icons();

// The glob that matches one file extension in any letter case ("png" -> "*.[pP][nN][gG]").
std::string extension_glob(const std::string& extension);

}  // namespace km::gtk
