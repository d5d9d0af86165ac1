// The real services the add-on commands call: the game-running check and this subsystem's
// companion check, update and stop.
#pragma once

#include "addons/addon_services.h"

namespace km {

AddonServices real_addon_services();

}  // namespace km
