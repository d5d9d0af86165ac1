// One record that tells the page everything it shows about one mod's companion, and the command
// that answers it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "companion/companion_manager.h"
#include "companion/local_client.h"
#include "core/json_read.h"

namespace km {

struct CatalogState;

struct CompanionStatus {
  std::optional<PythonInfo> python;
  std::optional<std::string> python_problem;
  std::optional<std::string> installed_version;
  std::string available_version;
  bool running = false;
  bool ours = false;
  std::string page;
  std::optional<std::string> port_taken_by;
  bool needs_python = false;
  std::optional<LastExit> last_exit;
  std::optional<std::string> note;
  bool restarting = false;
  bool starting = false;  // a start from the page is under way (CompanionManager::start_under_way)
  Brain brain;
};

// Every key, in declared order.
ordered_json companion_status_json(const CompanionStatus& status);

// The status from local checks only (the brain is the default one). Never fails.
CompanionStatus companion_status_of(CompanionManager& manager, const std::filesystem::path& data_dir,
                                    std::string_view mod_id, const Companion& companion);

// A copy of the id's last exit.
std::optional<LastExit> last_exit_of(CompanionManager& manager, std::string_view mod_id);

// Command companion_status {id}: the status, with the brain asked from a running companion.
Result<ordered_json> companion_status_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                              const json& args);

}  // namespace km
