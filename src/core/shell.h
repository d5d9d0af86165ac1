// What the core needs of the window shell. The core never sees GTK: the Linux backend lives in
// shell/gtk/, tests use a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace km {

// A web-view window for a page the app does not own (a companion's local page): a view and
// content manager of its own, with no page bridge and no access to the app's page scheme.
struct WebViewWindowSpec {
  std::string label;  // the one key by which the window is found again
  std::string url;    // a page on this computer (http on a loopback host)
  std::string title;
  int content_width = 0;
  int content_height = 0;
  int min_content_width = 0;
  int min_content_height = 0;
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // Runs `work` on the main thread (the event loop); callable from any thread.
  virtual void post_to_main(std::function<void()> work) = 0;
  // A desktop notification; failures are ignored.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // True while the main window is open and in front (it has the keyboard focus): a notification
  // then need not send the player to it. Callable from any thread.
  virtual bool main_window_in_front() = 0;
  virtual Status write_clipboard(const std::string& text) = 0;
  // The badge count on the application icon; none clears it. A no-op where the desktop has none.
  virtual void set_badge(std::optional<uint64_t> count) = 0;
  // Opens an address in the user's browser.
  virtual Status open_url(const std::string& url) = 0;
  // The web-view windows made by create_window, found by label. Callable from any thread: each
  // call is carried out on the main thread, in the order made, and answers once it is done there.
  virtual bool has_window(const std::string& label) = 0;
  // Tells the window's view to load `url` (a reload when it shows it already).
  virtual Status load_window_url(const std::string& label, const std::string& url) = 0;
  virtual Status show_window(const std::string& label) = 0;
  // Gives the window the keyboard focus and brings it to the front.
  virtual Status focus_window(const std::string& label) = 0;
  // Opens a new window; refused when one with the label is open.
  virtual Status create_window(const WebViewWindowSpec& spec) = 0;
  // Asks the event loop to end; the exit handling runs before the process ends.
  virtual void request_exit() = 0;
  // Asks the event loop to end like request_exit, with the restart flag set: after the exit
  // handling the process starts the installed executable again. Callable from any thread.
  virtual void request_restart() = 0;
};

}  // namespace km
