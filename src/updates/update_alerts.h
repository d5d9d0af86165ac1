// Alerts about mod updates waiting: the count on the application's badge, and one desktop
// notification for each version not announced before (remembered in the settings' `notified`).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "core/settings.h"

namespace km {

struct AppState;

// A mod with an update waiting, as the page sends it.
struct Pending {
  std::string id;
  std::string name;
  std::string version;
  bool operator==(const Pending&) const = default;
};

// The items whose version has not been announced for their id (texts compared byte for byte), in
// the order given.
std::vector<Pending> fresh_pending(const std::vector<Pending>& pending, const Settings& settings);

// Whether the game runs, as the alerts see it: blocking, and true also when it cannot be told (a
// notification must never pop up over the game).
using GameRunningCheck = std::function<bool(AppState&)>;
// The shipped check: the process listing on the blocking pool.
bool alerts_game_running(AppState& state);

// Sets the badge, then announces the fresh items unless notifications are off or the game runs.
// Answers how many notifications were shown, or the error of saving the announced versions.
Result<uint64_t> update_alerts(AppState& state, const std::vector<Pending>& pending,
                               const GameRunningCheck& game_running = alerts_game_running);
// {pending: [Pending]} -> the number of notifications shown.
Result<ordered_json> update_alerts_command(AppState& state, const json& args);

}  // namespace km
