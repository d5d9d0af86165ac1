/*
 * Builds two hooks for the diagnostics: one counts the folders a mod resolves to, the other
 * gathers a companion's status, brain fields and log tail into one record. The second looks the
 * manager up at call time, because setup creates it only after the hooks are made.
 */
#include "app/real_report_services.h"

#include <memory>
#include <utility>

#include "addons/mod_folders.h"
#include "companion/companion_files.h"
#include "companion/companion_launch.h"
#include "companion/companion_state.h"
#include "companion/companion_status.h"
#include "companion/local_client.h"
#include "core/app_state.h"

namespace km {

ReportServices real_report_services(CompanionState& companions) {
  ReportServices services;
  services.mod_folder_count = [](const AddonPaths& paths, const CatalogMod& mod) {
    return resolve_mod_folders(paths, mod).size();
  };
  services.companion = [&companions](AppState& state, const ModId& mod_id,
                                     const Companion& companion) -> std::optional<DiagnosedCompanion> {
    // This copy of the shared pointer keeps the manager alive until the record is complete, even
    // if the member is given another one meanwhile.
    const std::shared_ptr<CompanionManager> manager = companions.manager;
    if (!manager) return std::nullopt;
    const CompanionStatus status = companion_status_of(*manager, state.data_dir, mod_id, companion);
    DiagnosedCompanion found;
    found.installed_version = status.installed_version;
    found.running = status.running;
    found.page = status.page;
    found.needs_python = status.needs_python;
    if (status.python) found.python_version = status.python->version;
    // Only a running companion is asked.
    if (status.running) {
      // The page comes from the status just read, so a companion that is not running costs no
      // request and its brain fields keep their initial values.
      Brain brain = fetch_brain_status(*state.http, status.page, manager->timings());
      found.brain_mode = std::move(brain.mode);
      found.brain_state = std::move(brain.state);
      found.brain_model = std::move(brain.model);
      found.brain_progress = brain.progress;
    }
    found.note = status.note;
    if (status.last_exit) {
      found.last_exit_reason = status.last_exit->reason;
      found.last_exit_tail = status.last_exit->tail;
    }
    // Read whether or not the companion is running, so a stopped one still brings its log.
    found.log_tail = read_log_tail(companion_log_path(state.data_dir, mod_id), kDiagnosticsLogTailLines);
    return found;
  };
  return services;
}

}  // namespace km
