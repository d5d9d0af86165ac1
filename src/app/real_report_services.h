// The report library's services (reports/report_services.h) filled with the real ones: the add-on
// code's count of a mod's folders in AddOns, and the companion subsystem's status, brain and log of
// a mod's companion, which the diagnostics read.
#pragma once

#include "reports/report_services.h"

namespace km {

struct CompanionState;

// The services reach the companions through `companions`, which they hold by reference: it must
// outlive every report that calls them (the application's lives as long as the process).
ReportServices real_report_services(CompanionState& companions);

}  // namespace km
