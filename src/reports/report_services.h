// What the diagnostics ask of the subsystems above the reports: how many folders a mod has in
// AddOns, and what its companion program is doing. The application's are the real ones
// (app/real_report_services.h); a test puts its own there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/records.h"
#include "core/mod_id.h"
#include "game/game_folder.h"

namespace km {

struct AppState;

// Lines of a companion's log the diagnostics show under its mod.
inline constexpr size_t kDiagnosticsLogTailLines = 15;

// A companion as the diagnostics describe it.
struct DiagnosedCompanion {
  std::optional<std::string> installed_version;
  bool running = false;
  std::string page;
  // False for a standalone build; a companion that needs Python names the one found, if any.
  bool needs_python = false;
  std::optional<std::string> python_version;
  // The brain a running companion answers with; a stopped one is not asked.
  std::string brain_mode = "off";
  std::string brain_state = "off";
  std::optional<std::string> brain_model;
  std::optional<uint8_t> brain_progress;
  std::optional<std::string> note;
  // How its last run ended and the last lines it wrote then; no reason when it has not ended.
  std::optional<std::string> last_exit_reason;
  std::vector<std::string> last_exit_tail;
  // The last kDiagnosticsLogTailLines lines of its log.
  std::vector<std::string> log_tail;
};

// A member left empty answers nothing: no folders and no companion lines.
struct ReportServices {
  // The folders of the mod that stand in AddOns.
  std::function<size_t(const AddonPaths& paths, const CatalogMod& mod)> mod_folder_count;
  // The mod's companion; none when there is no companion manager to ask. Blocking: a running
  // companion is asked for its brain.
  std::function<std::optional<DiagnosedCompanion>(AppState& state, const ModId& mod_id, const Companion&)> companion;
};

}  // namespace km
