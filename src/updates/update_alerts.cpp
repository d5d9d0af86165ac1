#include "updates/update_alerts.h"

#include <future>
#include <optional>
#include <utility>

#include "core/app_state.h"
#include "core/executor.h"
#include "core/shell.h"
#include "game/game_running.h"
#include "updates/updates_texts.h"

namespace km {

std::vector<Pending> fresh_pending(const std::vector<Pending>& pending, const Settings& settings) {
  std::vector<Pending> fresh;
  for (const Pending& item : pending) {
    auto announced = settings.notified.find(item.id);
    if (announced == settings.notified.end() || announced->second != item.version) fresh.push_back(item);
  }
  return fresh;
}

bool alerts_game_running(AppState& state) {
  try {
    return game_running_task(*state.executor);
  } catch (const std::future_error&) {
    return true;  // the check ended without an answer: the game may well be running
  }
}

Result<uint64_t> update_alerts(AppState& state, const std::vector<Pending>& pending,
                               const GameRunningCheck& game_running) {
  // The badge counts every waiting update, announced or not, whatever the notification switch.
  if (state.shell != nullptr) {
    state.shell->set_badge(pending.empty() ? std::nullopt : std::optional<uint64_t>(pending.size()));
  }

  const Settings settings = settings_snapshot(state);
  if (!settings.notify_updates || pending.empty()) return uint64_t{0};
  const std::vector<Pending> fresh = fresh_pending(pending, settings);
  if (fresh.empty()) return uint64_t{0};

  // Nothing is announced (or remembered) while the game runs, so the same items are still fresh
  // after it has closed.
  if (game_running(state)) return uint64_t{0};

  // Asked once for the whole call: the player who has the window in front is not sent to open it.
  const bool in_front = state.shell != nullptr && state.shell->main_window_in_front();
  const std::string_view body =
      in_front ? updates_texts::kUpdateReadyBodyWindowInFront : updates_texts::kUpdateReadyBody;
  for (const Pending& item : fresh) {
    if (state.shell != nullptr) {
      state.shell->notify(updates_texts::update_ready_title(item.name, item.version), std::string(body));
    }
  }
  // The announced versions go onto the settings as they are now, not onto the copy taken before
  // the game check: a switch the user flipped meanwhile must survive.
  KM_TRY(update_settings(state, [&fresh](Settings& current) {
    for (const Pending& item : fresh) current.notified[item.id] = item.version;
  }));
  return static_cast<uint64_t>(fresh.size());
}

Result<ordered_json> update_alerts_command(AppState& state, const json& args) {
  std::vector<Pending> pending;
  for (const json& item : args.at("pending")) {
    pending.push_back(Pending{item.at("id").get<std::string>(), item.at("name").get<std::string>(),
                              item.at("version").get<std::string>()});
  }
  KM_ASSIGN(uint64_t shown, update_alerts(state, pending));
  return ordered_json(shown);
}

}  // namespace km
