/*
 * Handlers that change the shared AppState and reply in JSON: the three switches pass one helper a
 * different Settings member, while the crash dismissal clears disk first, then memory.
 */
#include "app/app_commands.h"

#include <filesystem>
#include <mutex>

#include "core/app_state.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/settings.h"
#include "reports/crash_report.h"

namespace km {
namespace {

// `on` is read before the update begins, so a missing or non-boolean value throws with the
// settings untouched. With &Settings::beta, {"on": true} sets s.beta and replies true.
Result<ordered_json> set_flag(AppState& state, const json& args, bool Settings::*flag) {
  const bool on = args.at("on").get<bool>();
  KM_TRY(update_settings(state, [&](Settings& s) { s.*flag = on; }));
  return ordered_json(on);
}

}  // namespace

Result<ordered_json> set_beta_command(AppState& state, const json& args) {
  return set_flag(state, args, &Settings::beta);
}

Result<ordered_json> set_notify_updates_command(AppState& state, const json& args) {
  return set_flag(state, args, &Settings::notify_updates);
}

Result<ordered_json> set_auto_send_bugs_command(AppState& state, const json& args) {
  return set_flag(state, args, &Settings::auto_send_bugs);
}

// The mutex covers only the in-memory reset, so it is not held during the file removal.
Result<ordered_json> dismiss_crash_command(AppState& state, const json&) {
  remove_last_crash_file(state.data_dir);
  std::lock_guard lock(state.last_crash_mutex);
  state.last_crash.reset();
  return ordered_json(nullptr);
}

}  // namespace km
