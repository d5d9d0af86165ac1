// The executable's spine: the command line, the crash capture, the window application's life
// (setup when its event loop starts, commands while it runs, the exit handling when it ends) and
// the process's end with _Exit.
//
// A window backend (shell/gtk/ on Linux) plugs in by implementing WindowApp. It knows nothing of
// the program's state, the settings or the commands: it runs its event loop and calls the three
// hooks below.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "core/data_dir.h"
#include "core/json_read.h"
#include "core/result.h"
#include "shell/window_app.h"

namespace km {

struct ProgramState;
class Executor;
class HttpClient;
class ShellBackend;

// The installed executable as the kernel names it now (/proc/self/exe), made canonical, and named
// through the install path's link when it lies in the build folder the link leads to; empty when
// it cannot be read. Taken once at start, so the relaunch after an update starts the previous build
// through this path should the new build not start. A new build that an update started from its
// own folder keeps that folder's path here; the update command finds its install path when it
// runs, once the link leads to it.
std::filesystem::path installed_executable_path();

// Replaces the process with `executable`, given `args` (argv[0] included) unchanged. Returns only
// when the exec failed, with the reason.
std::string exec_installed_executable(const std::filesystem::path& executable, const std::vector<std::string>& args);

// Builds the window application from the command line (a backend may read its own arguments, such
// as "--automation"). An error ends the start: "error while building Kelvor's Mods: {error}", a
// fatal error; but shell_texts::kNoDisplay, the backend's word that there is no window system, is
// written alone to standard error and the process ends with status 1, leaving no crash record.
// The GTK backend provides:
//   Result<std::unique_ptr<WindowApp>> make_gtk_window_app(int argc, char** argv);
// in shell/gtk/gtk_shell.h.
using ShellFactory = Result<std::unique_ptr<WindowApp>> (*)(int argc, char** argv);

// A backend with no window: runs setup, then the work posted to the main thread, then ends.
// Used when the executable is built without a window backend, and by tests.
Result<std::unique_ptr<WindowApp>> make_headless_window_app(int argc, char** argv);

// What the command line asks for. "--version" or "-V", "--help" or "-h" anywhere asks for that
// (the first one given wins), also after "--selftest"; any other element that begins with "-" is
// refused, but for an option of the window (kWindowOptions) when there is no "--selftest". Then
// "--selftest", which counts only as element 1, takes the first two elements after it as its
// report path and catalog address (later ones are ignored); without it, other elements are ignored.
struct LaunchChoice {
  bool selftest = false;
  std::string report_path;                    // self-test only
  std::optional<std::string> catalog_url;     // self-test only; none = the built-in address
  bool version = false;                       // print the version and end
  bool help = false;                          // print the usage and end
  std::optional<std::string> unknown_option;  // print it and the usage, end with status 2
  bool operator==(const LaunchChoice&) const = default;
};
inline constexpr std::string_view kSelftestFlag = "--selftest";
inline constexpr std::string_view kVersionFlag = "--version";
inline constexpr std::string_view kHelpFlag = "--help";
inline constexpr std::string_view kShortVersionFlag = "-V";
inline constexpr std::string_view kShortHelpFlag = "-h";
inline constexpr std::string_view kDefaultSelftestReport = "kelvors-mods-selftest.txt";
// The options the window backend reads itself (shell/gtk: "--automation", for WebKitWebDriver).
inline constexpr std::array<std::string_view, 1> kWindowOptions = {"--automation"};
LaunchChoice parse_command_line(const std::vector<std::string>& args);

// The whole program: the self-test (returns its exit code), or the window application, which
// never returns (the process ends with _Exit after the exit handling).
int app_main(int argc, char** argv, ShellFactory make_window);

// Injection points of setup for tests; the defaults are the real ones.
struct SetupOptions {
  // The display text of the one VoD Ezuvove flavor folder on this computer, or none.
  std::function<std::optional<std::string>()> find_forever_folder;
  // Builds the shared HTTP client.
  std::function<Result<std::shared_ptr<HttpClient>>()> make_http;
  // The executor commands run on; default: the thread pools, replies posted through the shell
  // (run at once when there is no shell).
  std::shared_ptr<Executor> executor;
  bool start_watchdog = true;
};

// The start-up step in this start's folders (resolved once at start): data folder, crash check,
// run marker, settings, game folder adoption, HTTP client, the state's fields, the companion
// watchdog. `shell` may be null (headless tests).
Status setup(ProgramState& program, ShellBackend* shell, const AppFolders& folders, const SetupOptions& options = {});

// The exit handling: every companion this application started is stopped, the run marker removed.
// Never fails.
void handle_exit(ProgramState& program);

// The end of the process's work, just before its _Exit or its relaunch's exec: the exit handling
// (when setup has run; `program` null otherwise), then every child still running ended
// (end_every_child), so none outlives the program. Nothing starts a child afterwards.
void end_program(ProgramState* program);

}  // namespace km
