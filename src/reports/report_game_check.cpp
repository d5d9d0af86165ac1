#include "reports/report_game_check.h"

#include <exception>

#include "core/app_state.h"
#include "reports/reports_texts.h"

namespace km {

Result<bool> report_game_running(AppState& state, const ProcessLister& lister) {
  if (!state.executor) return err(std::string(reports_texts::kGameCheckEnded));
  try {
    return game_running_task(*state.executor, lister);
  } catch (const std::exception&) {
    // The pool could not take the check, or it ended without an answer.
    return err(std::string(reports_texts::kGameCheckEnded));
  }
}

}  // namespace km
