// What a window backend implements and what it is handed: the backend runs its event loop and calls
// the three hooks; app_main (src/app) owns the one instance. The backend knows nothing of AppState,
// the settings or the commands.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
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
  // Call once, on the main thread, as soon as the event loop has ended, before the program's id
  // on the session bus is given up: a start from then on finds the window closed.
  std::function<void()> on_loop_ended;
  // Call once, on the main thread, when the main window is shown on the screen (mapped). A backend
  // without a window never calls it.
  std::function<void()> on_window_shown;
};

// How a start stands to the program's id on the session bus.
enum class AppIdClaim {
  Owned,        // this start holds the id: it is the session's window program (or waits to become it)
  HandedOver,   // another copy holds it and has brought its window forward
  NotAnswered,  // another copy holds it and did not answer (or, for a relaunch, did not let it go)
  NoBus,        // no session bus: the data folder's lock alone decides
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

  // One window program per desktop session: the program's id on the session bus. Called once,
  // before anything is written and before run(). With `hand_over`, a copy that holds the id is
  // asked to bring its window forward; without it (a relaunch, which holds the data folder's lock
  // already) the id is asked for again until that copy lets it go, and the start goes on without
  // it after the limit. Once held, a later start's request for the window brings forward whatever
  // window this start shows by then.
  virtual AppIdClaim claim_app_id(bool hand_over) {
    (void)hand_over;
    return AppIdClaim::NoBus;
  }
  // While a start waits before run() (for a copy that is ending): the backend's pending events (a
  // later start's request through the bus) are served for `span`.
  virtual void serve_while_waiting(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }
  // A start that cannot run: shows the message in a window of its own and returns once the player
  // has closed it. Nothing for a backend with no window (the words are on the standard error).
  virtual void show_start_problem(const std::string& headline, const std::string& details) {
    (void)headline;
    (void)details;
  }
};

}  // namespace km
