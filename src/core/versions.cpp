/*
 * Orders two version texts by cutting each into dot-separated release components and an optional
 * pre-release tail, then comparing piece by piece until one pair differs. Both public functions go
 * through read_version, so they agree on what counts as a pre-release. The pieces are views, not
 * copies, so they must not outlive the text they were cut from.
 */
#include "core/versions.h"

#include <vector>

#include "core/text.h"

namespace km {
namespace {

struct VersionParts {
  std::vector<std::string_view> parts;
  std::string_view pre;
  bool has_pre = false;
};

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, so
// the result is never empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

VersionParts read_version(std::string_view text) {
  std::string_view s = trim_unicode(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // Cut before the dash search, so that "1.0+a-b" has no pre-release.
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  VersionParts v;
  std::string_view core = s;
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    // A dash with nothing after it is dropped: "1.0-" reads as "1.0".
    if (dash + 1 < s.size()) {
      v.pre = s.substr(dash + 1);
      v.has_pre = true;
    }
  }
  v.parts = split_dots(core);
  return v;
}

// The component's value when it is numeric: an optional "+" and digits that fit in 64 bits.
bool numeric_value(std::string_view c, unsigned long long& value) {
  if (!c.empty() && c.front() == '+') c.remove_prefix(1);
  if (c.empty()) return false;
  value = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9') return false;
    const unsigned digit = static_cast<unsigned>(ch - '0');
    // Tested before multiplying, which would wrap: at 1844674407370955161 a next digit 5 still
    // fits, 6 does not.
    if (value > (~0ull - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Numbers compare by value ("01" equals "1") and sort below text.
std::strong_ordering compare_component(std::string_view a, std::string_view b) {
  unsigned long long va = 0, vb = 0;
  const bool na = numeric_value(a, va), nb = numeric_value(b, vb);
  if (na && nb) return va <=> vb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  const int c = a.compare(b);  // char_traits<char> compares bytes as unsigned
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const VersionParts va = read_version(a), vb = read_version(b);
  const size_t n = std::max(va.parts.size(), vb.parts.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing release components count as zero, so "1.2" equals "1.2.0".
    const std::string_view ca = i < va.parts.size() ? va.parts[i] : "0";
    const std::string_view cb = i < vb.parts.size() ? vb.parts[i] : "0";
    if (auto c = compare_component(ca, cb); c != 0) return c;
  }
  if (!va.has_pre && !vb.has_pre) return std::strong_ordering::equal;
  if (!va.has_pre) return std::strong_ordering::greater;
  if (!vb.has_pre) return std::strong_ordering::less;
  const auto ia = split_dots(va.pre), ib = split_dots(vb.pre);
  const size_t m = std::min(ia.size(), ib.size());
  for (size_t i = 0; i < m; ++i)
    if (auto c = compare_component(ia[i], ib[i]); c != 0) return c;
  // No padding here: with equal shared identifiers the longer list is newer, so "1.0-rc" precedes
  // "1.0-rc.1".
  return ia.size() <=> ib.size();
}

bool is_prerelease(std::string_view version) { return read_version(version).has_pre; }

}  // namespace km
