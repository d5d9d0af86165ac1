// The running program's whole state: the core's and each subsystem's own. Created once when the
// window application starts and never destroyed (detached threads may still read it while the
// process ends); setup fills it in. The command table hands each command the states it needs.
#pragma once

#include "addons/addons_state.h"
#include "catalog/catalog_state.h"
#include "companion/companion_state.h"
#include "core/app_state.h"
#include "reports/report_services.h"
#include "reports/reports_state.h"
#include "updates/update_services.h"

namespace km {

struct ProgramState {
  // Puts the real hooks across the layers in: the catalog rows read AddOns and the backups as the
  // add-on code writes them, the add-on commands reach the game and the companions, the
  // diagnostics count a mod's folders and describe its companion, and an application update stops
  // the companions.
  ProgramState();
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  // Each is declared before the hooks that hold a reference to it.
  AppState core;
  CompanionState companions;
  CatalogState catalog;
  AddonsState addons;
  ReportsState reports;
  ReportServices report_services;
  UpdateServices updates;
};

}  // namespace km
