/*
 * Gathers what is known about one mod's companion into a single record and writes it as JSON. The
 * running check comes first, because it may record an exit and drop the page that later steps
 * read. The manager's tables are then read one at a time under their own locks, so the record is
 * not one atomic snapshot. The command adds the brain over HTTP once a running companion and its
 * page are known.
 */
#include "companion/companion_status.h"

#include "companion/companion_files.h"
#include "companion/companion_state.h"
#include "companion/companion_stop.h"
#include "companion/companion_texts.h"
#include "companion/python_discovery.h"
#include "core/app_state.h"
#include "core/files.h"
#include "core/text.h"

namespace km {

// Absent optionals become null rather than missing keys, so a reader finds the same keys each
// time.
ordered_json companion_status_json(const CompanionStatus& status) {
  ordered_json out = ordered_json::object();
  out["python"] = status.python ? python_info_json(*status.python) : ordered_json(nullptr);
  out["python_problem"] = value_or_null(status.python_problem);
  out["installed_version"] = value_or_null(status.installed_version);
  out["available_version"] = status.available_version;
  out["running"] = status.running;
  out["ours"] = status.ours;
  out["page"] = status.page;
  out["port_taken_by"] = value_or_null(status.port_taken_by);
  out["needs_python"] = status.needs_python;
  out["last_exit"] = status.last_exit ? last_exit_json(*status.last_exit) : ordered_json(nullptr);
  out["note"] = value_or_null(status.note);
  out["restarting"] = status.restarting;
  out["starting"] = status.starting;
  out["brain"] = brain_json(status.brain);
  return out;
}

std::optional<LastExit> last_exit_of(CompanionManager& manager, std::string_view mod_id) {
  std::lock_guard lock(manager.last_exits.mutex);
  auto found = manager.last_exits.value.find(std::string(mod_id));
  if (found == manager.last_exits.value.end()) return std::nullopt;
  return found->second;
}

CompanionStatus companion_status_of(CompanionManager& manager, const std::filesystem::path& data_dir,
                                    std::string_view mod_id, const Companion& companion) {
  const std::string id(mod_id);
  CompanionStatus status;
  // A companion with a build for this platform needs no interpreter, so the Python lookup is
  // skipped and both Python fields stay empty.
  const bool has_build = companion_build_for_platform(companion.builds).has_value();
  if (!has_build) {
    PythonLookup python = python_for_companion(manager, companion.min_python, false);
    if (python.info)
      status.python = std::move(python.info);
    else
      status.python_problem = std::move(python.problem);
  }

  // Must come before the tables are read: when the child has ended, this check stores its last
  // exit, forgets its page and deletes its pid file.
  const bool ours = companion_running(manager, data_dir, mod_id, companion.module);

  status.page = companion.page;
  {
    std::lock_guard lock(manager.pages.mutex);
    std::optional<std::string> page;
    // The table knows the page of a child started here. For a copy started elsewhere, the page is
    // the second line of the pid file.
    if (auto found = manager.pages.value.find(id); found != manager.pages.value.end()) {
      page = found->second;
    } else if (auto text = read_file_bytes(companion_pid_path(data_dir, mod_id)); text.ok() && is_valid_utf8(*text)) {
      const size_t first_end = text->find('\n');
      // A file that ends right after its first newline has no second line. For "4321\nP\r\n" the
      // newline is at 4 and the size is 8, so the text from 5 is cut at the next newline, loses
      // its carriage return and gives "P".
      if (first_end != std::string::npos && first_end + 1 < text->size()) {
        std::string_view second = std::string_view(*text).substr(first_end + 1);
        second = second.substr(0, second.find('\n'));
        if (second.ends_with('\r')) second.remove_suffix(1);
        page = std::string(trim_unicode(second));
      }
    }
    // A page left in the pid file of a copy that no longer runs is ignored, and the catalog's page
    // stands.
    if (ours && page) status.page = *page;
  }

  bool answered_as_ours = false;
  if (!ours) {
    // Only the catalog's page is probed. A companion answering there counts as running though not
    // as ours; any other program is reported as holding the port, by its title if it has one.
    const PageProbe probe = probe_companion_page(companion.page, manager.timings());
    if (probe.kind == PageProbe::Kind::Ours) answered_as_ours = true;
    if (probe.kind == PageProbe::Kind::Other) {
      status.port_taken_by = probe.title.empty() ? std::string(companion_texts::kAnotherProgram) : probe.title;
    }
  }

  {
    std::lock_guard lock(manager.restart_specs.mutex);
    auto found = manager.restart_specs.value.find(id);
    // A restart record exists during normal running too; only a set restart_at means a relaunch is
    // pending.
    status.restarting = found != manager.restart_specs.value.end() && found->second.restart_at.has_value();
  }
  status.starting = manager.start_under_way(mod_id);
  status.installed_version = installed_companion_version(data_dir, mod_id);
  status.available_version = companion.version;

  status.last_exit = last_exit_of(manager, mod_id);
  // A clean exit is old news once the companion runs again, but a failed one stays visible. This
  // changes the copy only, not the manager's table.
  if (status.last_exit && status.last_exit->clean && ours) status.last_exit.reset();
  {
    std::lock_guard lock(manager.notes.mutex);
    if (auto found = manager.notes.value.find(id); found != manager.notes.value.end()) status.note = found->second;
  }
  status.needs_python = !has_build;
  status.ours = ours;
  status.running = ours || answered_as_ours;
  return status;
}

Result<ordered_json> companion_status_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                              const json& args) {
  const std::string id = args.at("id").get<std::string>();
  KM_ASSIGN(Companion companion, find_mod_companion(catalog, id));
  if (!companions.manager) return err(std::string(companion_texts::kNoManager));
  CompanionStatus status = companion_status_of(*companions.manager, state.data_dir, id, companion);
  // Asked at status.page, which may differ from the catalog's page after a port move. Without a
  // running companion or an HTTP client the brain keeps its default.
  if (status.running && state.http) {
    status.brain = fetch_brain_status(*state.http, status.page, companions.manager->timings());
  }
  return companion_status_json(status);
}

}  // namespace km
