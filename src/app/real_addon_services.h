// The add-on library's services (addons/addon_services.h) filled with the real ones: the game's
// running check, and the companion subsystem's companion check, update and stop.
#pragma once

#include "addons/addon_services.h"

namespace km {

struct AppState;
struct CompanionState;

// The services reach the companions through `state` and `companions`, which they hold by
// reference: both must outlive every add-on command that calls them (the application's live as
// long as the process).
AddonServices real_addon_services(AppState& state, CompanionState& companions);

}  // namespace km
