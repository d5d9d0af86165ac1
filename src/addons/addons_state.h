// The add-on commands' own state: the services of other subsystems they call. The application
// keeps one for its whole life (src/app); a test builds its own.
#pragma once

#include <memory>
#include <utility>

#include "addons/addon_services.h"

namespace km {

struct AddonsState {
  explicit AddonsState(AddonServices services) : services(std::make_shared<const AddonServices>(std::move(services))) {}
  AddonsState(const AddonsState&) = delete;
  AddonsState& operator=(const AddonsState&) = delete;

  // How the add-on commands reach the game and the companion. Never null; a test may put its own
  // before it runs a command.
  std::shared_ptr<const AddonServices> services;
};

}  // namespace km
