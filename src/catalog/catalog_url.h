// Where the mod catalog is fetched from: the environment, the settings or the built-in address.
#pragma once

#include <string>
#include <string_view>

namespace km {

struct AppState;

// The address used when neither KELVORS_MODS_CATALOG nor the `catalog_url` setting names one.
inline constexpr std::string_view kBuiltInCatalogUrl = "https://mods.kelvorsmods.com/catalog.json";

// KELVORS_MODS_CATALOG when set and not empty, else the `catalog_url` setting when not empty, else
// the built-in address.
std::string resolve_catalog_url(AppState& state);

}  // namespace km
