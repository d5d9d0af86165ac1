// The game-running question as the report commands ask it.
#pragma once

#include "core/result.h"
#include "game/game_running.h"

namespace km {

struct AppState;

// Runs the check on the blocking pool and waits: true when the game runs and also when whether it
// runs cannot be told. The error is the check task's own failure (it ended without an answer).
Result<bool> report_game_running(AppState& state, const ProcessLister& lister);

}  // namespace km
