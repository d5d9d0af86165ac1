// The application's own update: the check on the user's channel (app_update_check) and the
// verified install with the relaunch (app_update_install).
//
// Both go through an AppUpdater: the self-updater with its compiled-in public key and trust roots,
// its own HTTP client (own user agent, https only, a low-speed time-out and a size cap) and the
// installed bundle. The shipped updater is built from the build's settings only; no environment
// variable and no setting can change its key or the roots it trusts. Tests build theirs from a
// configuration of their own with AppUpdater::from_config, as the shipped one is built.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/result.h"
#include "updates/app_update_base.h"
#include "updates/app_update_bundle.h"
#include "updates/app_update_manifest.h"
#include "updates/app_update_version.h"
#include "updates/update_services.h"

namespace km {

struct AppState;

// "KelvorsMods-Updater/0.1.23": how the self-updater names itself to the download server.
std::string app_updater_user_agent();
// The system's certificate bundle: the only roots the shipped updater trusts.
inline constexpr std::string_view kSystemTrustRoots = "/etc/ssl/certs/ca-certificates.crt";
// Limits of the updater's requests.
inline constexpr std::chrono::seconds kUpdaterLowSpeedWindow{60};
inline constexpr uint64_t kUpdaterMaxDownloadBytes = 512ull << 20;

struct AppUpdaterConfig {
  std::string public_key;  // base64 of a whole minisign ".pub" file
  std::string current_version;
  std::vector<std::string_view> platform_keys;
  std::filesystem::path executable;  // the installed executable; its folder is the bundle
  HttpClientOptions http;            // the updater's own client
  BundleInstallOptions bundle;
  // Ends the application and starts the new one; in the shipped program it never returns.
  std::function<void()> relaunch;
};

class AppUpdater {
 public:
  // The shipped updater: the compiled-in key, the system's roots, the running version, the
  // executable taken at start, and the real relaunch.
  static Result<std::shared_ptr<AppUpdater>> shipped(AppState& state);
  // An updater of `config`, with its own HTTP client, which takes https addresses only.
  static Result<std::shared_ptr<AppUpdater>> from_config(AppUpdaterConfig config);

  const AppUpdaterConfig& config() const { return config_; }
  HttpClient& http() const { return *http_; }

 private:
  AppUpdater(AppUpdaterConfig config, std::shared_ptr<HttpClient> http)
      : config_(std::move(config)), http_(std::move(http)) {}
  AppUpdaterConfig config_;
  std::shared_ptr<HttpClient> http_;
};

// An update the check offers.
struct AppUpdate {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The manifest address for the settings' channel, cache-busted: {base}latest.json?t={ms}, or
// beta.json with `beta` on.
std::string app_update_manifest_url(const Settings& settings);

// The check: none when there is no newer build, the update, or an error text.
Result<std::optional<AppUpdate>> check_app_update(AppState& state, const AppUpdater& updater);
// {"version", "notes"} in that order.
ordered_json app_update_info_json(const AppUpdate& update);

// The install: check again, remove the run marker, download, verify, put the new build beside the
// install path, stop every companion, relaunch. Returns only when it failed (or when a test's
// relaunch returns).
Status install_app_update(AppState& state, const UpdateServices& services, const AppUpdater& updater);

// Asks the window shell to end with the restart flag and blocks the calling (worker) thread for
// good; after the exit handling the process execs the new build that the install left beside the
// install path (app_update_relaunch.h).
[[noreturn]] void relaunch_app(AppState& state);

// Commands. app_update_check -> null, or AppUpdateInfo with a third key, "last_try": null, or what
// became of the last try of this same version when its new build was rolled back or closed before
// its page was up, while the build it ran before runs: {"closed", "reason", "message"}, the message
// being what the page shows in the update's place. app_update_install -> never answers on success.
ordered_json last_try_json(const std::filesystem::path& data_dir, std::string_view running, const SemVer& offered);
Result<ordered_json> app_update_check_command(AppState& state, const json& args);
Result<ordered_json> app_update_install_command(AppState& state, UpdateServices& services, const json& args);

}  // namespace km
