// AppState's construction and destruction need the catalog's records complete; the core's header
// only names them, so the roof, which sees every subsystem, defines both.
#include "core/app_state.h"

#include "catalog/records.h"
#include "companion/companion_manager.h"

namespace km {

AppState::AppState() = default;
AppState::~AppState() = default;

}  // namespace km
