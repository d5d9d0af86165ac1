/*
 * Tests names against a fixed ASCII set and builds the folder patterns on that test, so no matched
 * name holds a slash, dot or "*".
 */
#include "core/plain_name.h"

#include <algorithm>

namespace km {

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_folder_pattern(std::string_view entry) {
  if (!entry.ends_with('*')) return false;
  const std::string_view prefix = entry.substr(0, entry.size() - 1);
  return prefix.size() >= 4 && is_plain_name(prefix);
}

bool matches_folder_pattern(std::string_view entry, std::string_view name) {
  if (!is_plain_name(name)) return false;
  if (is_folder_pattern(entry)) {
    const std::string_view prefix = entry.substr(0, entry.size() - 1);
    return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
  }
  // An entry like "abc*", its prefix too short for a pattern, lands here and matches nothing,
  // since a plain name holds no "*".
  return name == entry;
}

}  // namespace km
