// What the page needs before it shows a report form: the installed catalog mods, whether the game
// runs, and the crash of the previous run.
#pragma once

#include "core/json_read.h"
#include "core/result.h"
#include "game/game_running.h"

namespace km {

struct AppState;
struct CatalogState;

// {mods: [[id, name, installed version], ...], game_running, last_crash: null | {kind, details}}.
// Never fails: no game folder or no catalog gives no mods, a failed game check counts as running.
// The lister is the game check's (tests pass fake ones).
ordered_json report_targets(AppState& state, CatalogState& catalog, const ProcessLister& lister);
Result<ordered_json> report_targets_command(AppState& state, CatalogState& catalog, const json& args);

}  // namespace km
