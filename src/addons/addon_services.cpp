/*
 * Keeps one process-wide set of add-on services, built from the real functions on first use, and
 * hands out copies of it. A scoped object can swap in another set and put the earlier one back
 * when it ends. The mutex covers each copy and each swap, but not the calls made through a copy.
 */
#include "addons/addon_services.h"

#include <mutex>

#include "companion/companion_manager.h"
#include "core/app_state.h"
#include "game/game_running.h"

namespace km {
namespace {

std::mutex services_mutex;
// Returns a reference to the shared set, so a caller must hold services_mutex for as long as it
// uses the result.
AddonServices& current_services() {
  static AddonServices services = real_addon_services();
  return services;
}

}  // namespace

AddonServices real_addon_services() {
  AddonServices services;
  services.game_running = [] { return check_game_running() == GameRunState::Running; };
  services.companion_up_to_date = [](AppState& state, std::string_view mod_id, const Companion& companion) {
    return companion_up_to_date(state.data_dir, mod_id, companion);
  };
  services.update_companion = [](AppState& state, std::string_view mod_id, const Companion& companion) {
    return update_companion(state, mod_id, companion);
  };
  services.stop_companion = [](AppState& state, std::string_view mod_id, const Companion& companion) -> Status {
    if (!state.companions) return ok_status();  // no companion manager: nothing this application started
    return stop_companion(*state.companions, state.data_dir, mod_id, companion.module);
  };
  return services;
}

AddonServices addon_services() {
  std::lock_guard lock(services_mutex);
  return current_services();
}

ScopedAddonServicesForTests::ScopedAddonServicesForTests(AddonServices services) {
  std::lock_guard lock(services_mutex);
  previous_ = std::move(current_services());
  current_services() = std::move(services);
}

// Puts back what the constructor found, so nested replacements must end in reverse order of their
// start.
ScopedAddonServicesForTests::~ScopedAddonServicesForTests() {
  std::lock_guard lock(services_mutex);
  current_services() = std::move(previous_);
}

}  // namespace km
