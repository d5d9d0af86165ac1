// The catalog rows' view of AddOns and the backups, read the way the add-on operations write them.
#pragma once

#include <memory>

#include "catalog/installed_state.h"

namespace km {

std::shared_ptr<const InstalledState> addon_installed_state();

}  // namespace km
