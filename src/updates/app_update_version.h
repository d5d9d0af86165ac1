// Semantic Versioning 2.0.0 versions of the application itself, as update manifests carry them:
// the strict parser, the printer and the order that decides whether an update is newer.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace km {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
  bool operator==(const SemVer&) const = default;
};

// major.minor.patch, an optional "-" pre-release, an optional "+" build metadata; nothing else (no
// leading "v", no white space, no leading zeros in numbers).
Result<SemVer> parse_semver(std::string_view text);
std::string to_string(const SemVer& version);

// Precedence first (numbers, then a pre-release before its release, identifiers one by one);
// between versions of equal precedence build metadata decides: none is older than some, and the
// identifiers are compared one by one, more identifiers being newer.
std::strong_ordering compare_app_versions(const SemVer& a, const SemVer& b);

}  // namespace km
