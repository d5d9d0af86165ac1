// The services of other subsystems that the add-on commands call: the game-running question and
// the companion program. The add-ons state carries them (addons/addons_state.h): the application's
// are the real ones (app/real_addon_services.h), which hold what they reach; a test puts
// its own there.
#pragma once

#include <functional>
#include <string_view>

#include "addons/folder_moves.h"
#include "catalog/records.h"
#include "core/result.h"

namespace km {

struct AddonServices {
  // Blocking: runs on the blocking pool. True only when the game is known to be running.
  std::function<bool()> game_running;
  std::function<bool(std::string_view mod_id, const Companion&)> companion_up_to_date;
  // True when the companion was running and was restarted on the new version.
  std::function<Result<bool>(std::string_view mod_id, const Companion&)> update_companion;
  std::function<Status(std::string_view mod_id, const Companion&)> stop_companion;
  // The file operations the commands change a mod's folders through: the real ones unless a test
  // passes its own.
  ModFileOps files;
};

}  // namespace km
