// What an application update asks of the subsystems above it: the companions stop before the new
// build starts. The application's state carries the real ones (app/program_state.cpp); a test puts
// its own there.
#pragma once

#include <functional>

namespace km {

struct UpdateServices {
  // Stops every companion program this application started; nothing to do when none runs.
  std::function<void()> stop_all_companions;
};

}  // namespace km
