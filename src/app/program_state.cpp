/*
 * Wires the subsystems together by handing the hooks references to sibling members, so
 * construction relies on the order in which the header declares them.
 */
#include "app/program_state.h"

#include "addons/addon_installed_state.h"
#include "app/real_addon_services.h"
#include "app/real_report_services.h"
#include "app/real_update_services.h"

namespace km {

ProgramState::ProgramState()
    : catalog(addon_installed_state()),
      addons(real_addon_services(core, companions)),
      report_services(real_report_services(companions)),
      updates(real_update_services(core, companions)) {}

}  // namespace km
