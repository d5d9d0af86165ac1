// The update library's services (updates/update_services.h) filled with the real ones: the
// companion subsystem's stop of every companion, which an application update calls.
#pragma once

#include "updates/update_services.h"

namespace km {

struct AppState;
struct CompanionState;

// The services reach the companions through `state` and `companions`, which they hold by
// reference: both must outlive every update that calls them (the application's live as long as
// the process).
UpdateServices real_update_services(AppState& state, CompanionState& companions);

}  // namespace km
