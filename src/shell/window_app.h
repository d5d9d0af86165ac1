// What a window backend implements and what it is handed: the backend runs its event loop and calls
// the three hooks; app_main (src/app) owns the one instance. The backend knows nothing of AppState,
// the settings or the commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

namespace km {

class ShellBackend;

// What app_main hands the window backend for the life of its event loop.
struct WindowHooks {
  // Call exactly once, on the main thread, when the event loop has started and the main window is
  // open, before any page command is delivered. `shell` must stay valid until the process ends.
  // A failing setup ends the process itself (it never returns then), so the backend needs no
  // error path.
  std::function<void(ShellBackend& shell)> on_loop_started;
  // Call on the main thread for every page command. False: the name is not a command; reject the
  // page's call with shell_not_found_text(name) (core/core_texts.h). True: `reply` will be called
  // exactly once, on the main thread (already, for a main-thread command).
  std::function<bool(std::string_view name, json args, std::function<void(Result<CommandValue>)> reply)> on_command;
  // Call on the main thread with the paths of the files the user picked in a file dialog or
  // dropped on the main window, before the page is given them. Only such files may be read on the
  // page's behalf (screenshots of a problem report).
  std::function<void(const std::vector<std::string>& paths)> on_user_files;
  // Call once, on the main thread, when the main page has loaded and the answer to its first page
  // command has been handed back to it: the window shows the page and the page's scripts run. A
  // backend without a page never calls it.
  std::function<void()> on_page_ready;
  // Call once, on the main thread, when the main window is shown on the screen (mapped). A backend
  // without a window never calls it.
  std::function<void()> on_window_shown;
};

// A window application. Backends implement this; app_main owns the one instance.
class WindowApp {
 public:
  virtual ~WindowApp() = default;
  // Runs the event loop on the calling (main) thread: opens the main window, calls
  // hooks.on_loop_started, delivers page commands through hooks.on_command, and returns when the
  // loop has ended (the window was closed, or ShellBackend::request_exit was called) with the exit
  // code to end the process with. app_main runs the exit handling after this returns; the backend
  // must not end the process itself.
  virtual int run(const WindowHooks& hooks) = 0;
  // True when the loop ended through ShellBackend::request_restart: app_main then starts the
  // installed executable again after the exit handling.
  virtual bool restart_requested() const { return false; }
  // Called in place of run() when another copy of the program runs on the same data folder: asks
  // that copy to bring its window forward, and answers whether it was reached and did (false for a
  // backend with no window, or without a session bus; app_main then says that the program already
  // runs).
  virtual bool present_running_copy() { return false; }
};

}  // namespace km
