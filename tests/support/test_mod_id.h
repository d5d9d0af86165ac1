// The id of a catalog mod a test builds by hand: the text must be a plain name, as the catalog's
// entry check would have made it.
#pragma once

#include <string_view>

#include "core/mod_id.h"

namespace km::testing {

inline ModId test_mod_id(std::string_view text) { return ModId::parse(text).value(); }

}  // namespace km::testing
