// A `keep` path of a catalog mod once it is known to stay inside the mod's folders: the one form
// of a keep path that the add-on code joins below AddOns and the data folder. Only `parse` makes
// one, so the rule is stated once, here, and the entry check hands it out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/records.h"
#include "core/result.h"

namespace km {

class KeepPath {
 public:
  // The path, when it is inside `folders`: no ".." anywhere, no leading "/", no "\" and no NUL,
  // and its first "/"-separated part equal to one of the entries. None otherwise.
  static std::optional<KeepPath> parse(std::string_view text, const std::vector<std::string>& folders);

  const std::string& str() const { return text_; }
  // The part before the first "/" (the whole path when it has none): the folder in AddOns.
  std::string_view first_folder() const { return std::string_view(text_).substr(0, text_.find('/')); }
  // What follows the first folder, with its "/" ("" for a path that names the folder itself).
  std::string_view below() const { return std::string_view(text_).substr(first_folder().size()); }

  bool operator==(const KeepPath&) const = default;
  auto operator<=>(const KeepPath&) const = default;

 private:
  explicit KeepPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The mod's keep paths (of its merged `folders`), each checked; the entry check's message for the
// first that is outside its folders. The catalog offers no mod for which this fails.
Result<std::vector<KeepPath>> checked_keep_paths(const CatalogMod& mod);

}  // namespace km
