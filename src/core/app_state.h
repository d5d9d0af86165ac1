// The core's part of the running application's state: the paths, the settings, the HTTP client,
// the executor, the window shell and how the last run ended. Each subsystem keeps the state it
// alone understands in a state of its own; src/app holds them all, created once by setup and never
// destroyed (detached threads may still read them while the process ends). Fixed fields are read
// without a lock; every field that changes has its own.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/settings.h"

namespace km {

class HttpClient;
class Executor;
class ShellBackend;

// How the previous run ended: "panic" (from last-crash.txt) or "unclean" (a run marker left behind).
struct LastCrash {
  std::string kind;
  std::string details;
  bool operator==(const LastCrash&) const = default;
};

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fixed after setup.
  std::filesystem::path settings_dir;
  std::filesystem::path data_dir;
  std::string app_version;
  // The installed executable, canonical, taken from /proc/self/exe once at start (empty in
  // headless tests). Its folder is the bundle an application update replaces, and a relaunch
  // starts this path again (the replaced file itself is gone by then).
  std::filesystem::path executable;
  // How this window program keeps itself the only one, as the start found it: the program's id on
  // the session bus is its own, and why the data folder's lock could not be taken, if it could not.
  bool app_id_owned = false;
  std::optional<std::string> instance_lock_problem;
  // No settings.json was there when this run began: the player's first start (the page does not
  // welcome them back).
  bool first_start = false;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Executor> executor;
  ShellBackend* shell = nullptr;  // the window shell; none in headless tests

  std::mutex settings_mutex;
  Settings settings;

  std::mutex last_crash_mutex;
  std::optional<LastCrash> last_crash;
};

}  // namespace km
