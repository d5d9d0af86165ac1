// The single shared state of the running application. Created once by setup and never destroyed
// (detached threads may still read it while the process ends). Fixed fields are read without a
// lock; every field that changes has its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/settings.h"

namespace km {

class HttpClient;
class Executor;
class ShellBackend;
// The subsystems' records and services the state carries for them; the core only names them and
// never looks inside (whoever touches a field includes its subsystem's header).
struct AddonServices;     // addons/addon_services.h
struct CatalogEntry;      // catalog/records.h
class CompanionManager;   // companion/companion_manager.h
class InstalledState;     // catalog/installed_state.h

// How the previous run ended: "panic" (from last-crash.txt) or "unclean" (a run marker left behind).
struct LastCrash {
  std::string kind;
  std::string details;
  bool operator==(const LastCrash&) const = default;
};

// The record of the last catalog request.
struct CatalogFetch {
  uint64_t at = 0;  // seconds since the Unix epoch, taken just before the request
  std::optional<std::string> error;
};

struct AppState {
  // Out of line (src/app/app_state.cpp), where the catalog's records are complete and the real
  // services of the subsystems are put in: the core only names them.
  AppState();
  ~AppState();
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
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Executor> executor;
  ShellBackend* shell = nullptr;  // the window shell; none in headless tests
  // How the add-on commands reach the game and the companion, and how the catalog's rows read what
  // AddOns and the backups hold. Never null; a test may put its own before it runs a command.
  std::shared_ptr<const AddonServices> addon_services;
  std::shared_ptr<const InstalledState> installed_state;

  std::mutex settings_mutex;
  Settings settings;

  std::mutex catalog_mutex;
  std::vector<CatalogEntry> catalog;

  std::shared_ptr<CompanionManager> companions;

  std::mutex last_crash_mutex;
  std::optional<LastCrash> last_crash;

  std::mutex last_catalog_fetch_mutex;
  std::optional<CatalogFetch> last_catalog_fetch;

  // The paths of the files the user picked in a file dialog or dropped on the main window since it
  // opened, as the page was given them. A problem report reads screenshots only from these, so a
  // page script can never make the application read and send any other file.
  std::mutex user_files_mutex;
  std::set<std::string> user_files;
};

}  // namespace km
