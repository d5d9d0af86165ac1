/*
 * Answers whether the game runs through a replaceable set of functions, which a test swaps for the
 * lifetime of a scope object.
 */
#include "reports/report_services.h"

#include <future>
#include <mutex>

#include "core/app_state.h"
#include "core/executor.h"
#include "game/game_running.h"
#include "reports/report_texts.h"

namespace km {
namespace {

std::mutex services_mutex;
ReportServices& current_services() {
  static ReportServices services = real_report_services();
  return services;
}

// Returns a copy, so the mutex is not held while a service function runs.
ReportServices report_services() {
  std::lock_guard lock(services_mutex);
  return current_services();
}

}  // namespace

ReportServices real_report_services() {
  ReportServices services;
  // A state that is neither running nor NotRunning counts as running.
  services.game_running = [] { return check_game_running() != GameRunState::NotRunning; };
  return services;
}

Result<bool> report_game_running(AppState& state) {
  const ReportServices services = report_services();
  try {
    return run_blocking(*state.executor, [&] { return services.game_running(); });
  } catch (const std::future_error&) {
    // A check whose promise is dropped without a value ends here; other exceptions reach the
    // caller.
    return err(std::string(report_texts::kGameCheckEnded));
  }
}

// Nested scopes must end in reverse order, because each restores the set it found.
ScopedReportServicesForTests::ScopedReportServicesForTests(ReportServices services) {
  std::lock_guard lock(services_mutex);
  previous_ = std::move(current_services());
  current_services() = std::move(services);
}

ScopedReportServicesForTests::~ScopedReportServicesForTests() {
  std::lock_guard lock(services_mutex);
  current_services() = std::move(previous_);
}

}  // namespace km
