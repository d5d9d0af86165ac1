/*
 * Passes an update's stop request on through a lambda that tests the manager at each call, since
 * setup creates it after this hook is made.
 */
#include "app/real_update_services.h"

#include "companion/companion_manager.h"
#include "companion/companion_state.h"
#include "core/app_state.h"

namespace km {

UpdateServices real_update_services(AppState& state, CompanionState& companions) {
  UpdateServices services;
  services.stop_all_companions = [&state, &companions] {
    // No companion manager: nothing this application started.
    if (companions.manager) stop_all_companions(*companions.manager, state.data_dir);
  };
  return services;
}

}  // namespace km
