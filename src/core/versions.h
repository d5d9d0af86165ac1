// The one order over version texts (releases, TOC versions, histories, the application itself).
#pragma once

#include <compare>
#include <string_view>

namespace km {

// Older, equal or newer: trims, drops leading v/V, ignores "+build", compares release components
// and then pre-release identifiers.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
bool is_prerelease(std::string_view version);

}  // namespace km
