// AppState's construction and destruction need the catalog's records complete; the core's header
// only names them, so the roof, which sees every subsystem, defines both and puts the real services
// of the subsystems into every state.
#include "core/app_state.h"

#include "addons/addon_installed_state.h"
#include "catalog/records.h"
#include "companion/companion_addon_services.h"
#include "companion/companion_manager.h"

namespace km {

AppState::AppState()
    : addon_services(std::make_shared<const AddonServices>(real_addon_services())),
      installed_state(addon_installed_state()) {}
AppState::~AppState() = default;

}  // namespace km
