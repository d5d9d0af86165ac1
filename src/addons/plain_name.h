// The plain-name rule for the names that add-on work joins under the data folder or AddOns.
#pragma once

#include <string_view>

namespace km::addons_detail {

// A non-empty name of ASCII letters, digits, "-" and "_": it can never climb out of the folder it is
// joined to, hide as a dot file, or carry a separator.
inline bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace km::addons_detail
