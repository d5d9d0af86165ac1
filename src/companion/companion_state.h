// The companion subsystem's own state: the companion manager, which the start-up makes (none
// before it). The application keeps one for its whole life (src/app); a test builds its own.
#pragma once

#include <memory>

namespace km {

class CompanionManager;

struct CompanionState {
  std::shared_ptr<CompanionManager> manager;
};

}  // namespace km
