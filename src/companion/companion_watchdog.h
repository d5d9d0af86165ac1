// Keeping each tracked companion running: one round every 15 s restarts a companion that stopped
// unexpectedly after 15, 30 or 60 s, and leaves it stopped after its fourth stop in ten minutes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "companion/companion_manager.h"

namespace km {

// One round: the decisions for every id with a restart record, each on the clock's time when its
// turn comes. Does nothing while `stopping` is set. Blocks while it relaunches.
void watchdog_round(CompanionManager& manager, const std::filesystem::path& data_dir);

// The ids of `restart_specs`, copied for a round.
std::vector<std::string> restart_spec_ids(CompanionManager& manager);

// Removes the id's restart record and answers it.
std::optional<RestartSpec> forget_restart_spec(CompanionManager& manager, std::string_view mod_id);

}  // namespace km
