// Every text the window shell shows or answers the page with.
#pragma once

#include <string>
#include <string_view>

namespace km::shell_texts {

// The page bridge.
inline std::string operation_refused(std::string_view op) {
  return "the page may not use the shell operation " + std::string(op);
}
inline std::string invalid_bridge_message(std::string_view error) {
  return "invalid message from the page: " + std::string(error);
}
inline std::string invalid_operation_options(std::string_view op, std::string_view error) {
  return "invalid options for " + std::string(op) + ": " + std::string(error);
}
inline std::string command_arguments_not_object(std::string_view command) {
  return "the arguments of command " + std::string(command) + " must be a JSON object";
}
inline constexpr std::string_view kMessageFromElsewhere =
    "the shell accepts page messages only from the app's own page in its main window";
inline constexpr std::string_view kWindowClosing = "the window is closing";

// Opening an address in the browser.
inline std::string url_not_parsed(std::string_view url) {
  return "could not open " + std::string(url) + ": it is not a web address";
}
inline std::string url_scheme_refused(std::string_view url) {
  return "could not open " + std::string(url) +
         ": only https addresses (or http ones on this computer) open in the browser";
}
inline std::string url_launch_failed(std::string_view url, std::string_view error) {
  return "could not open " + std::string(url) + ": " + std::string(error);
}

// The embedded page files.
inline std::string page_file_not_found(std::string_view path) {
  return std::string(path) + " is not one of the app's page files";
}
inline std::string page_file_corrupt(std::string_view path) {
  return "the embedded page file " + std::string(path) + " does not decode";
}

// Windows and the desktop.
inline std::string clipboard_failed(std::string_view error) {
  return "could not copy to the clipboard: " + std::string(error);
}
inline std::string companion_window_failed(std::string_view error) {
  return "could not open the companion window: " + std::string(error);
}
inline std::string window_not_open(std::string_view label) {
  return companion_window_failed("the window " + std::string(label) + " is not open");
}
inline std::string window_already_open(std::string_view label) {
  return companion_window_failed("a window " + std::string(label) + " is open already");
}
inline std::string window_url_refused(std::string_view url) {
  return companion_window_failed(std::string(url) + " is not a page on this computer");
}
// Not a fault of the program: a start over ssh or on a server has no window system to open a window
// on. Said alone on standard error; the process then ends with status 1.
inline constexpr std::string_view kNoDisplay =
    "Kelvor's Mods needs a graphical desktop session: no display could be opened (DISPLAY or "
    "WAYLAND_DISPLAY names none that answers), so start it from a desktop, not over ssh or on a server.";
// The page's web process ended a second time within a minute (the first time, the page is loaded
// again and says so itself). {reason} is WebKit's reason in words.
inline constexpr std::string_view kPageStoppedAgain = "The window's page stopped again.";
inline std::string page_stopped_again(std::string_view reason) {
  return "Its web process ended twice within a minute (WebKit says: " + std::string(reason) +
         "). Load the page again; if it keeps stopping, quit Kelvor's Mods and start it again, and send a problem "
         "report if that does not help.";
}
inline constexpr std::string_view kLoadPageAgain = "Load the page again";
inline constexpr std::string_view kWebProcessCrashed = "the web process crashed";
inline constexpr std::string_view kWebProcessOutOfMemory = "the web process used more memory than it may";
inline constexpr std::string_view kWebProcessEndedByApp = "the web process was ended by the app";
inline std::string relaunch_failed(std::string_view error) {
  return "could not restart the app: " + std::string(error);
}

}  // namespace km::shell_texts
