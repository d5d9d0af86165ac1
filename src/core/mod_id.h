// A catalog mod's id once it is known to be a plain name: the one form of an id that may be joined
// into a path (backups, staging, the work folder beside AddOns, the installed records). Only
// `parse` makes one, so a path built from a ModId never leaves its folder.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/plain_name.h"

namespace km {

class ModId {
 public:
  // The id, when the text is a plain name; none otherwise.
  static std::optional<ModId> parse(std::string_view text) {
    if (!is_plain_name(text)) return std::nullopt;
    return ModId(std::string(text));
  }

  const std::string& str() const { return text_; }
  operator std::string_view() const { return text_; }

  bool operator==(const ModId&) const = default;
  // Beside an id as a text arrives (a page request's, a report's target).
  bool operator==(std::string_view text) const { return text_ == text; }
  auto operator<=>(const ModId&) const = default;

 private:
  explicit ModId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace km
