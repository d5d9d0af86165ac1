// The id of a catalog mod a test builds by hand: the text must be a plain name, as the catalog's
// entry check would have made it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/mod_id.h"

namespace km::testing {

inline ModId test_mod_id(std::string_view text) {
  std::optional<ModId> id = ModId::parse(text);
  if (!id) throw std::invalid_argument("a test's mod id is not a plain name: " + std::string(text));
  return std::move(*id);
}

}  // namespace km::testing
