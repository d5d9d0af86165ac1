/*
 * Picks the catalog address; the environment and the settings are consulted anew on every call, so
 * a changed value counts from the next call.
 */
#include "catalog/catalog_url.h"

#include <cstdlib>

#include "core/app_state.h"
#include "core/settings.h"

namespace km {

std::string resolve_catalog_url(AppState& state) {
  if (const char* env = std::getenv("KELVORS_MODS_CATALOG"); env && *env) return env;
  const Settings settings = settings_snapshot(state);
  if (settings.catalog_url && !settings.catalog_url->empty()) return *settings.catalog_url;
  return std::string(kBuiltInCatalogUrl);
}

}  // namespace km
