// What a mod's card offers to go back to, as the page draws it from the mod's row (ui/mod_cards.js):
// "Go back to {version}" while the mod is installed and its backup is of an earlier version,
// "Restore {version}" (or "Restore the removed copy") while an uninstall's backup waits, else nothing.
#pragma once

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_rows.h"
#include "catalog/catalog_state.h"
#include "core/app_state.h"

namespace km::testing {

inline std::string offer_of(const CatalogRow& row) {
  const bool installed = row.installed_version.has_value();
  if (row.backup_version && !row.backup_is_uninstall && installed) return "Go back to " + *row.backup_version;
  if (row.backup_is_uninstall && !installed) return "Restore " + row.backup_version.value_or("the removed copy");
  return "";
}

// The rows of the loaded catalog as a load that chose each entry's release would give them.
inline std::vector<CatalogRow> card_rows(AppState& state, CatalogState& catalog) {
  std::vector<CheckedMod> results;
  for (const CatalogEntry& entry : clone_catalog_entries(catalog)) {
    std::optional<std::string> stable_v;
    if (entry.latest) stable_v = entry.latest->version;
    results.push_back(CheckedMod{entry.latest, Channel::Stable, entry.m, std::move(stable_v), std::nullopt});
  }
  return catalog_rows_for(state, catalog, results, {}, std::nullopt).mods;
}

}  // namespace km::testing
