// The page commands src/app answers itself, over the core state alone: the settings switches and
// the crash notice.
#pragma once

#include "app/dispatcher.h"

namespace km {

struct AppState;

// {on: boolean} -> the new value of `beta`; on a failed save the old value stays.
Result<ordered_json> set_beta_command(AppState& state, const json& args);
// {on: boolean} -> the new value of `notify_updates`.
Result<ordered_json> set_notify_updates_command(AppState& state, const json& args);
// {on: boolean} -> the new value of `auto_send_bugs`.
Result<ordered_json> set_auto_send_bugs_command(AppState& state, const json& args);
// Deletes last-crash.txt (errors ignored) and forgets the crash; replies null.
Result<ordered_json> dismiss_crash_command(AppState& state, const json& args);

}  // namespace km
