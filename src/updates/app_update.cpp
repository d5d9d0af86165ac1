#include "updates/app_update.h"

#include <unistd.h>

#include "core/app_config.h"
#include "core/app_state.h"
#include "core/platform.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/shell.h"
#include "updates/app_update_relaunch.h"
#include "updates/minisign.h"
#include "updates/updater_config.h"
#include "updates/updates_texts.h"

namespace km {

using namespace updates_texts;

namespace {
HttpRequest updater_request(std::string url, std::string accept, bool head = false) {
  HttpRequest request;
  request.url = std::move(url);
  if (!accept.empty()) request.headers.push_back("Accept: " + accept);
  request.head = head;
  return request;
}
}  // namespace

std::string app_updater_user_agent() { return "KelvorsMods-Updater/" + std::string(config::kVersion); }

Result<std::shared_ptr<AppUpdater>> AppUpdater::from_config(AppUpdaterConfig config) {
  config.http.https_only = true;
  KM_ASSIGN(std::shared_ptr<HttpClient> http, make_http_client(config.http));
  return std::shared_ptr<AppUpdater>(new AppUpdater(std::move(config), std::move(http)));
}

Result<std::shared_ptr<AppUpdater>> AppUpdater::shipped(AppState& state) {
  AppUpdaterConfig config;
  config.public_key = std::string(config::kUpdaterPublicKey);
  config.current_version = std::string(config::kVersion);
  config.platform_keys.assign(platform::kUpdaterPlatformKeys.begin(), platform::kUpdaterPlatformKeys.end());
  // A build that an update started from its own folder has been linked since: its install path is
  // found now, not at its start.
  config.executable = executable_through_install_link(state.executable);
  config.http.user_agent = app_updater_user_agent();
  // No time-out for a whole request (a large download on a slow line may take long), but a
  // connection that stops moving ends, and no answer may outgrow the cap.
  config.http.connect_timeout = std::chrono::milliseconds(0);
  config.http.request_timeout = std::chrono::milliseconds(0);
  config.http.document_timeout = std::chrono::milliseconds(0);
  // The system's certificate bundle; only the test build of the application (tests/e2e) is built
  // with another file, the tests' own authority. No environment variable or setting changes them.
  config.http.trust_root_file = std::string(config::kUpdaterTrustRoots);
  config.http.low_speed_window = kUpdaterLowSpeedWindow;
  config.http.max_body_bytes = kUpdaterMaxDownloadBytes;
  config.relaunch = [&state] { relaunch_app(state); };
  return from_config(std::move(config));
}

std::string app_update_manifest_url(const Settings& settings) {
  return cache_bust_url(app_update_base_url(settings) + (settings.beta ? "beta.json" : "latest.json"));
}

Result<std::optional<AppUpdate>> check_app_update(AppState& state, const AppUpdater& updater) {
  const std::string url = app_update_manifest_url(settings_snapshot(state));
  KM_TRY(check_absolute_url(url));

  // A 404 from the shared client settles it; any other answer, or none, is passed over.
  if (state.http) {
    auto answer = state.http->send(updater_request(url, "", true));
    if (answer.ok() && answer->status == 404) return std::optional<AppUpdate>();
  }

  if (url_scheme(url) != "https") return err(std::string(kEndpointNotHttps));
  KM_ASSIGN(HttpReply reply, updater.http().send(updater_request(url, "application/json")));
  if (reply.status == 204) return std::optional<AppUpdate>();
  if (reply.status < 200 || reply.status > 299) return err(std::string(kNoValidReleaseJson));
  KM_ASSIGN(AppUpdateManifest manifest, parse_app_update_manifest(reply.body));

  // The download is chosen before the versions count: a manifest without an entry for this build
  // is an error even when it offers nothing newer.
  KM_ASSIGN(AppUpdatePlatform download, choose_app_update_download(manifest, updater.config().platform_keys));
  KM_ASSIGN(SemVer running, parse_semver(updater.config().current_version));
  if (compare_app_versions(manifest.version, running) <= 0) return std::optional<AppUpdate>();
  return std::optional<AppUpdate>(AppUpdate{std::move(manifest.version), std::move(manifest.notes),
                                            std::move(manifest.pub_date), std::move(download.url),
                                            std::move(download.signature)});
}

ordered_json app_update_info_json(const AppUpdate& update) {
  ordered_json info = ordered_json::object();
  info["version"] = to_string(update.version);
  info["notes"] = update.notes ? ordered_json(*update.notes) : ordered_json(nullptr);
  return info;
}

namespace {

// Download, verification and install: the steps after which a failure puts the run marker back.
// The new build, put beside the install path and not linked yet, is handed to `pending`.
Status download_verify_and_install(const AppUpdater& updater, const AppUpdate& update, PendingBuild& pending) {
  const AppUpdaterConfig& config = updater.config();
  KM_ASSIGN(HttpReply reply, updater.http().send(updater_request(update.url, "application/octet-stream")));
  if (reply.status < 200 || reply.status > 299) return err(download_status(status_text(reply.status)));
  // Nothing touches the disk before the signature, its trusted comment, the key id and the
  // algorithm are all checked.
  KM_TRY(verify_minisign(reply.body, update.signature, config.public_key));
  if (config.executable.empty()) return err(std::string(kNoInstalledApp));
  BundleInstallOptions options = config.bundle;
  options.keep_pending = &pending;
  return install_update_bundle(config.executable.parent_path(), reply.body, config.executable.filename().string(),
                               to_string(update.version), options);
}

}  // namespace

Status install_app_update(AppState& state, const UpdateServices& services, const AppUpdater& updater) {
  KM_ASSIGN(std::optional<AppUpdate> update, check_app_update(state, updater));
  if (!update) return err(std::string(kNoNewerVersion));
  // The previous build stays beside a build on trial until that one has proven itself: the update
  // waits for it, and nothing is touched.
  if (const std::optional<std::string> tried = build_being_tried(updater.config().executable, running_on_trial()))
    return err(install_failed(build_still_on_trial(*tried, to_string(update->version))));

  // A deliberate new try: what the last one left for the page is of no more use.
  forget_update_try(state.data_dir);
  remove_run_marker(state.data_dir);
  PendingBuild pending;
  if (Status installed = download_verify_and_install(updater, *update, pending); !installed.ok()) {
    write_run_marker(state.data_dir, state.app_version);
    return err(install_failed(installed.error()));
  }
  if (services.stop_all_companions) services.stop_all_companions();
  // The relaunch starts the new build; the install path moves to it once it has started, the
  // previous build kept beside it until the new one has proven itself, and should it not start, the
  // previous build, still behind the install path, starts instead.
  keep_pending_build_for_relaunch(std::move(pending));
  if (updater.config().relaunch) updater.config().relaunch();
  // Only a test's relaunch returns; the new build is of no more use then.
  drop_pending_build();
  return ok_status();
}

void relaunch_app(AppState& state) {
  if (state.shell != nullptr) state.shell->request_restart();
  // The process ends on the main thread; this task never resumes.
  for (;;) ::pause();
}

ordered_json last_try_json(const std::filesystem::path& data_dir, std::string_view running, const SemVer& offered) {
  const std::optional<UpdateTry> tried = read_update_try(data_dir);
  // A record of an older build's try, or of another version, says nothing about this offer.
  if (!tried || tried->previous != running || tried->version != to_string(offered)) return nullptr;
  ordered_json answer = ordered_json::object();
  answer["closed"] = tried->closed;
  answer["reason"] = tried->reason;
  answer["message"] = tried->closed ? update_try_closed(tried->version, tried->previous)
                                    : update_try_failed(tried->version, tried->previous);
  return answer;
}

Result<ordered_json> app_update_check_command(AppState& state, const json&) {
  KM_ASSIGN(std::shared_ptr<AppUpdater> updater, AppUpdater::shipped(state));
  KM_ASSIGN(std::optional<AppUpdate> update, check_app_update(state, *updater));
  if (!update) return ordered_json(nullptr);
  ordered_json info = app_update_info_json(*update);
  info["last_try"] = last_try_json(state.data_dir, state.app_version, update->version);
  return info;
}

Result<ordered_json> app_update_install_command(AppState& state, UpdateServices& services, const json&) {
  KM_ASSIGN(std::shared_ptr<AppUpdater> updater, AppUpdater::shipped(state));
  KM_TRY(install_app_update(state, services, *updater));
  return ordered_json(nullptr);
}

}  // namespace km
