// Every text the companion service shows.
#pragma once

#include <string_view>

namespace km::companion_texts {

inline constexpr std::string_view kUpdatesNotBuilt = "companion updates are not available in this build";

}  // namespace km::companion_texts
