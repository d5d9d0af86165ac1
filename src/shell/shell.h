// What the core needs of the window shell. The core never sees GTK: the Linux backend lives in
// shell/gtk/, tests use a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace km {

// A companion program's own page window: no page bridge at all.
struct CompanionWindowRequest {
  std::string label;  // unique per companion; an open window with this label is shown and focused
  std::string title;
  std::string url;
  int width = 1100;
  int height = 800;
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // Runs `work` on the main thread (the event loop); callable from any thread.
  virtual void post_to_main(std::function<void()> work) = 0;
  // A desktop notification; failures are ignored.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  virtual Status write_clipboard(const std::string& text) = 0;
  // The badge count on the application icon; none clears it. A no-op where the desktop has none.
  virtual void set_badge(std::optional<uint64_t> count) = 0;
  // Opens an address in the user's browser.
  virtual Status open_url(const std::string& url) = 0;
  // Opens (or shows and focuses) a companion page window.
  virtual Status open_companion_window(const CompanionWindowRequest& request) = 0;
  // Asks the event loop to end; the exit handling runs before the process ends.
  virtual void request_exit() = 0;
  // Asks the event loop to end like request_exit, with the restart flag set: after the exit
  // handling the process starts the installed executable again. Callable from any thread.
  virtual void request_restart() = 0;
};

}  // namespace km
