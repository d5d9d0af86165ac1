/*
 * Parses version text into a SemVer, prints it back and orders two of them. The parser moves a
 * single cursor, `pos`, from left to right: the two readers take it by reference, start where the
 * last step stopped and on success leave it at the first character they did not use, so
 * parse_semver itself checks and skips the separators between them. Identifiers stay text all the
 * way through, and whether one counts as a number is decided again when two versions are compared.
 */
#include "updates/app_update_version.h"

#include <algorithm>

#include "updates/updates_texts.h"

namespace km {
namespace {

using namespace updates_texts;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// all_of is true for an empty range, hence the separate test for an empty identifier.
bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

// One number of the version core at `pos`, which it advances past the digits.
Result<uint64_t> read_number(std::string_view text, size_t& pos, std::string_view part) {
  if (pos >= text.size()) return err(semver_unexpected_end(part));
  if (!is_digit(text[pos])) return err(semver_unexpected_char(text[pos], part));
  const size_t start = pos;
  uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    // Tested before the multiplication, which would otherwise wrap round. With 1844674407370955161
    // read so far, a next digit of 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return err(semver_number_too_large(part));
    value = value * 10 + digit;
    ++pos;
  }
  // A lone "0" is one digit long and passes; "01" and "00" do not.
  if (pos - start > 1 && text[start] == '0') return err(semver_leading_zero(part));
  return value;
}

// Dot-separated identifiers up to the end or to `stop`.
Result<std::vector<std::string>> read_identifiers(std::string_view text, size_t& pos, char stop, std::string_view part,
                                                  bool numbers_strict) {
  std::vector<std::string> identifiers;
  for (;;) {
    const size_t start = pos;
    while (pos < text.size() && text[pos] != '.' && text[pos] != stop) {
      if (!is_identifier_char(text[pos])) return err(semver_unexpected_char(text[pos], part));
      ++pos;
    }
    const std::string_view identifier = text.substr(start, pos - start);
    // Catches "1.0.0-", "1.0.0-a..b" and also "1.0.0-a.", since a dot sends the loop round once
    // more to find nothing.
    if (identifier.empty()) return err(semver_empty_identifier(part));
    // Concerns all-digit identifiers alone: "01" is refused in a pre-release, while "0" and "01a"
    // pass.
    if (numbers_strict && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0')
      return err(semver_leading_zero(part));
    identifiers.emplace_back(identifier);
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return identifiers;
  }
}

std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // Without leading zeros a longer number is larger; with them (build metadata may have them) the
  // value still decides.
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // Comparing text avoids overflow, as an identifier may have more digits than a uint64_t holds.
  // "9" comes before "10" by length; at equal length byte order is number order.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Identifier lists: numeric ones by value and before alphanumeric ones, alphanumeric ones in byte
// order, and a list that is a prefix of the other first.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = is_numeric(a[i]);
    const bool b_num = is_numeric(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_num && b_num)
      order = compare_numeric_text(a[i], b[i]);
    else if (a_num != b_num)
      order = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      order = a[i].compare(b[i]) <=> 0;
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return err(std::string(kSemverEmpty));
  SemVer version;
  size_t pos = 0;
  KM_ASSIGN(version.major, read_number(text, pos, kMajor));
  if (pos >= text.size()) return err(semver_unexpected_end(kMinor));
  if (text[pos] != '.') return err(semver_unexpected_char_after(text[pos], kMajor));
  ++pos;
  KM_ASSIGN(version.minor, read_number(text, pos, kMinor));
  if (pos >= text.size()) return err(semver_unexpected_end(kPatch));
  if (text[pos] != '.') return err(semver_unexpected_char_after(text[pos], kMinor));
  ++pos;
  KM_ASSIGN(version.patch, read_number(text, pos, kPatch));
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    KM_ASSIGN(version.pre, read_identifiers(text, pos, '+', kPreRelease, true));
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    // With '\0' as the stop, a second "+" does not end the list but is reported as an unexpected
    // character.
    KM_ASSIGN(version.build, read_identifiers(text, pos, '\0', kBuildMetadata, false));
  }
  if (pos < text.size()) {
    const std::string_view after =
        version.build.empty() ? (version.pre.empty() ? kPatch : kPreRelease) : kBuildMetadata;
    return err(semver_unexpected_char_after(text[pos], after));
  }
  return version;
}

// Gives back the exact text that parse_semver accepted. An empty list prints nothing, not even its
// "-" or "+", because the lead is added with the first identifier.
std::string to_string(const SemVer& version) {
  std::string out =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  const auto join = [&out](char lead, const std::vector<std::string>& identifiers) {
    for (size_t i = 0; i < identifiers.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += identifiers[i];
    }
  };
  join('-', version.pre);
  join('+', version.build);
  return out;
}

std::strong_ordering compare_app_versions(const SemVer& a, const SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // Must come before compare_identifiers, which puts an empty list first: 1.0.0 is newer than
  // 1.0.0-rc.1, yet older than 1.0.0+1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
  return compare_identifiers(a.build, b.build);
}

}  // namespace km
