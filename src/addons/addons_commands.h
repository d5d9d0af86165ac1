// The page commands of the add-on installation, and install_core, the install behind install_mod
// and behind switching an optional part back on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "addons/outcome.h"
#include "core/json_read.h"
#include "core/result.h"

namespace km {

struct AddonsState;
struct AppState;
struct CatalogState;

// Chooses a fresh release (falling back to the one of the last catalog load), remembers it in the
// loaded catalog, downloads it, installs it on the blocking pool and brings the companion up to date.
Result<InstallReply> install_core(AppState& state, CatalogState& catalog, AddonsState& addons, std::string_view mod_id);

Result<ordered_json> install_mod_command(AppState& state, CatalogState& catalog, AddonsState& addons, const json& args);
Result<ordered_json> uninstall_mod_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                           const json& args);
Result<ordered_json> rollback_mod_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                          const json& args);
Result<ordered_json> set_optional_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                          const json& args);
Result<ordered_json> find_leftovers_command(AppState& state, CatalogState& catalog, const json& args);
Result<ordered_json> remove_leftovers_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                              const json& args);

}  // namespace km
