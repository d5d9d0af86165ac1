/*
 * Binds the add-on hooks to the game check and the companion calls through lambdas that read the
 * data folder and the manager when invoked, so they can be made before setup fills those in.
 */
#include "app/real_addon_services.h"

#include "companion/companion_manager.h"
#include "companion/companion_state.h"
#include "core/app_state.h"
#include "game/game_running.h"

namespace km {

AddonServices real_addon_services(AppState& state, CompanionState& companions) {
  AddonServices services;
  // Only GameRunState::Running counts as running; any other result of the check reads as false.
  services.game_running = [] { return check_game_running() == GameRunState::Running; };
  services.companion_up_to_date = [&state](std::string_view mod_id, const Companion& companion) {
    return companion_up_to_date(state.data_dir, mod_id, companion);
  };
  services.update_companion = [&state, &companions](std::string_view mod_id, const Companion& companion) {
    return update_companion(state, companions, mod_id, companion);
  };
  services.stop_companion = [&state, &companions](std::string_view mod_id, const Companion& companion) -> Status {
    if (!companions.manager) return ok_status();  // no companion manager: nothing this application started
    return stop_companion(*companions.manager, state.data_dir, mod_id, companion.module);
  };
  return services;
}

}  // namespace km
