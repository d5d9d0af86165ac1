/*
 * Replaces a companion's files with a downloaded archive and, when the companion was running,
 * stops it before and starts it again after. The archive is checked and unpacked beside the live
 * folder, so the live one is touched only by two renames at the end. The update downloads first,
 * then takes the companion's launch lock and keeps it through stop, install and restart. The
 * restart is tried even after a failed install, and the errors of both steps are merged into one
 * answer.
 */
#include "companion/companion_install.h"

#include <thread>

#include "archive/zip_extract.h"
#include "companion/companion_files.h"
#include "companion/companion_launch.h"
#include "companion/companion_manager.h"
#include "companion/companion_state.h"
#include "companion/companion_stop.h"
#include "companion/companion_texts.h"
#include "core/address_policy.h"
#include "core/app_state.h"
#include "core/executor.h"
#include "core/http.h"
#include "core/settings.h"
#include "core/sha256.h"
#include "core/text.h"

namespace km {

namespace fs = std::filesystem;

namespace {
void remove_all_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}
}  // namespace

std::string companion_download_url(const Companion& companion) {
  // The installer makes the same choice for the checksum, so address and checksum come from the
  // same source.
  if (auto build = companion_build_for_platform(companion.builds)) return build->url;
  return companion.url;
}

Status install_companion(const fs::path& data_dir, std::string_view mod_id, const Companion& companion,
                         std::string_view archive, const CompanionConfig& config) {
  const auto build = companion_build_for_platform(companion.builds);
  // Runs before anything on disk changes, so a bad download leaves the present install as it was.
  KM_TRY(verify_sha256(archive, build ? build->sha256 : companion.sha256));

  const fs::path dir = companion_path(data_dir, mod_id);
  const fs::path fresh = companion_new_path(data_dir, mod_id);
  const fs::path old = companion_old_path(data_dir, mod_id);
  // An interrupted run may have left these behind. Stale files would mix with the new ones, and a
  // rename onto a folder that is not empty fails.
  remove_all_quietly(fresh);
  remove_all_quietly(old);

  std::error_code ec;
  fs::create_directories(fresh, ec);
  if (ec) return err(os_error_text(ec));

  auto unpacked = extract_mod_zip(archive, fresh, std::nullopt);
  if (!unpacked.ok()) {
    remove_all_quietly(fresh);
    return err(unpacked.error());
  }

  if (build) {
    const fs::path program = fresh / build->exe;
    if (!fs::is_regular_file(program, ec)) {
      remove_all_quietly(fresh);
      return err(companion_texts::download_has_no(build->exe));
    }
    const fs::perms current = fs::status(program, ec).permissions();
    if (ec) return err(os_error_text(ec));
    // The execute bits are added to whatever mode the unpacked file has; the other bits stay.
    fs::permissions(program, current | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    if (ec) return err(os_error_text(ec));
  }

  // Written before the swap, so the folder arrives at its final place with its version already in
  // it.
  KM_TRY(write_text_file(fresh / ".version", companion_version_label(companion)));

  if (fs::exists(dir, ec)) {
    std::error_code moved;
    for (int attempt = 1; attempt <= config.timings.rename_attempts; ++attempt) {
      moved = config.files.rename(dir, old);
      if (!moved) break;
      // The wait falls only between attempts: three attempts sleep twice, and the last failure is
      // reported at once.
      if (attempt < config.timings.rename_attempts) std::this_thread::sleep_for(config.timings.rename_retry);
    }
    if (moved) {
      // The old install has not moved at this point, so only the unpacked copy is dropped.
      remove_all_quietly(fresh);
      return err(companion_texts::files_in_use(os_error_text(moved)));
    }
  }

  // Between the two renames there is no install folder. If this one fails, the old install is
  // moved back; on a first install there is none, and that rename's failure is ignored.
  if (std::error_code failed = config.files.rename(fresh, dir)) {
    (void)config.files.rename(old, dir);
    remove_all_quietly(fresh);
    return err(os_error_text(failed));
  }
  remove_all_quietly(old);
  return ok_status();
}

bool companion_up_to_date(const fs::path& data_dir, std::string_view mod_id, const Companion& companion) {
  // An unreadable or missing version counts as out of date.
  auto installed = installed_companion_version(data_dir, mod_id);
  return installed && *installed == companion_version_label(companion);
}

// The value tells whether the companion was running beforehand and its restart gave no error;
// false means that only files were replaced.
Result<bool> update_companion(AppState& state, CompanionState& companions, std::string_view mod_id,
                              const Companion& companion) {
  if (!companions.manager) return err(std::string(companion_texts::kNoManager));
  CompanionManager& manager = *companions.manager;
  const std::string url = companion_download_url(companion);
  // A release document names the address: over plain http a network attacker could replace the
  // program together with its checksum.
  if (!is_https_or_loopback(url)) return err(companion_texts::insecure_download(url));
  if (!state.http) return err(std::string(companion_texts::kNoManager));
  // Downloaded before the lock is taken, so a slow transfer neither stops the companion nor holds
  // up other launches.
  KM_ASSIGN(std::string archive, http_get_bytes(*state.http, url));

  // Held across the stop, the install and the start, so no relaunch reaches a half-swapped folder.
  auto lock = manager.launch_lock(mod_id);
  std::lock_guard held(*lock);

  // A relaunch the watchdog has scheduled is not running: the files are only replaced, and the
  // relaunch later starts the new ones with the stop history it keeps.
  const bool was_running = companion_running(manager, state.data_dir, mod_id, companion.module);
  // A failed stop returns here, before files under a live process are replaced.
  if (was_running) KM_TRY(stop_companion_holding_lock(manager, state.data_dir, mod_id, companion.module));

  const fs::path data_dir = state.data_dir;
  const std::string id(mod_id);
  const CompanionConfig& config = manager.config;
  // The task owns copies of its inputs and takes over the archive. The config alone is held by
  // reference, so the manager must outlive the task.
  const auto install = [data_dir, id, companion, archive = std::move(archive), &config]() -> Status {
    return install_companion(data_dir, id, companion, archive, config);
  };
  Status installed = ok_status();
  if (state.executor) {
    try {
      installed = run_blocking(*state.executor, install);
    } catch (const std::exception&) {
      // Turned into an ordinary error so that the restart below still happens.
      installed = err(std::string(companion_texts::kInstallCancelled));
    }
  } else {
    installed = install();
  }

  // A failed install normally leaves or restores the old files, so starting again brings the
  // earlier version back instead of leaving the companion stopped.
  if (was_running) {
    const Settings settings = settings_snapshot(state);
    Status started =
        start_tracked_companion_holding_lock(manager, state.data_dir, mod_id, companion, settings.game_dir);
    if (!started.ok()) {
      if (installed.ok()) return err(companion_texts::updated_but_not_started(started.error()));
      return err(companion_texts::install_failed_and_not_started(installed.error(), started.error()));
    }
  }
  if (!installed.ok()) return err(installed.error());
  return was_running;
}

}  // namespace km
