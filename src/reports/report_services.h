// The game-running question as the report commands ask it, replaceable in tests.
#pragma once

#include <functional>

#include "core/result.h"

namespace km {

struct AppState;

struct ReportServices {
  // Blocking: runs on the blocking pool. True when the game runs or whether it runs cannot be told.
  std::function<bool()> game_running;
};

ReportServices real_report_services();

// Asks on the blocking pool and waits. The error is the check task's own failure (it ended without
// an answer).
Result<bool> report_game_running(AppState& state);

class ScopedReportServicesForTests {
 public:
  explicit ScopedReportServicesForTests(ReportServices services);
  ~ScopedReportServicesForTests();
  ScopedReportServicesForTests(const ScopedReportServicesForTests&) = delete;
  ScopedReportServicesForTests& operator=(const ScopedReportServicesForTests&) = delete;

 private:
  ReportServices previous_;
};

}  // namespace km
