/*
 * Works out which flavor a game folder holds and turns the result into JSON. The inspection is a
 * chain in which each step needs the one before: the product tag from the folder, the version in
 * the parent folder's table row for that tag, the interface number from that version, and the
 * flavor from that number. When the chain breaks before a number is reached, the folder name and
 * the tag decide instead. Whatever is missing along the way stays an empty optional, and the JSON
 * writes those as null.
 */
#include "game/game_flavor.h"

#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "game/game_paths.h"
#include "game/game_texts.h"

namespace km {
namespace {

// Lines split at "\n", with a "\r" just before it counted as part of the line break.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A line break at the very end adds no empty last line: "a\n" gives one line, and an empty text
  // gives none.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Keeps empty cells, so "a||b" gives three, and a cell's position in a row still matches its
// header's position. The result holds at least one cell, even for an empty line.
std::vector<std::string_view> split_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  size_t start = 0;
  while (true) {
    size_t end = line.find('|', start);
    if (end == std::string_view::npos) {
      cells.push_back(line.substr(start));
      return cells;
    }
    cells.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

// A whole file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<std::string> read_product_tag(const std::filesystem::path& folder) {
  auto text = read_utf8_file(folder / ".flavor.info");
  if (!text) return std::nullopt;
  // The tag is the first line that is neither blank nor contains a "!". A "!" marks a column
  // header, as in `.build.info`, so such lines are passed over wherever they stand.
  for (std::string_view line : split_lines(*text)) {
    std::string_view trimmed = trim_unicode(line);
    if (trimmed.empty() || trimmed.find('!') != std::string_view::npos) continue;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// The place of the first header cell named `wanted` (a cell's name ends at its "!"), if any.
std::optional<size_t> column_named(const std::vector<std::string_view>& header, std::string_view wanted) {
  for (size_t i = 0; i < header.size(); ++i) {
    // Without a "!" `find` gives npos and `substr` keeps the whole cell, so plain header names
    // match too. The comparison is exact, including case.
    if (header[i].substr(0, header[i].find('!')) == wanted) return i;
  }
  return std::nullopt;
}

// Looks up the version in the `.build.info` table one level above the flavor folder. The first
// line that is not blank is the header, and the columns are found by name, so their order in the
// file does not matter.
std::optional<std::string> read_product_version(const std::filesystem::path& folder, std::string_view tag) {
  auto parent = game_paths::parent_of(folder);
  if (!parent) return std::nullopt;
  auto text = read_utf8_file(*parent / ".build.info");
  if (!text) return std::nullopt;
  std::vector<std::string_view> lines = split_lines(*text);

  size_t row = 0;
  while (row < lines.size() && trim_unicode(lines[row]).empty()) ++row;
  if (row == lines.size()) return std::nullopt;
  const std::vector<std::string_view> header = split_cells(lines[row]);
  const std::optional<size_t> version_column = column_named(header, "Version");
  const std::optional<size_t> product_column = column_named(header, "Product");
  if (!version_column || !product_column) return std::nullopt;
  const size_t version_at = *version_column;
  const size_t product_at = *product_column;

  for (++row; row < lines.size(); ++row) {
    if (trim_unicode(lines[row]).empty()) continue;
    std::vector<std::string_view> cells = split_cells(lines[row]);
    // A row may have fewer cells than the header, so the index is checked before each access.
    // Cells are compared untrimmed, and must equal the tag exactly.
    if (product_at >= cells.size() || cells[product_at] != tag) continue;
    // The first row with the tag settles the answer: if its version is absent or empty the result
    // is none, and later rows with the same tag are not tried.
    if (version_at >= cells.size() || cells[version_at].empty()) return std::nullopt;
    return std::string(cells[version_at]);
  }
  return std::nullopt;
}

// A decimal unsigned 32-bit value: an optional single "+", then one or more ASCII digits.
std::optional<uint32_t> read_u32_part(std::string_view part) {
  // Only one "+" is dropped; a second one reaches the digit check below and makes the part
  // invalid.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps `value` within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the part is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The fallback when no interface number was found. The tests run in order and the first hit wins,
// with name and tag weighing the same: a folder named "_retail_" with the tag "wow_classic" gives
// Retail. The name is compared in lower case, the tag as it stands. A name that is not UTF-8
// arrives here as empty text, which leaves the tag to decide.
GameFlavor flavor_from_name_and_tag(const std::filesystem::path& folder, const std::optional<std::string>& tag) {
  const std::string name = ascii_lower(game_paths::last_component_text(folder));
  const auto tag_is = [&](std::string_view t) { return tag && *tag == t; };
  if (name == "_retail_" || tag_is("wow")) return GameFlavor::Retail;
  if (name == "_classic_era_" || tag_is("wow_classic_era")) return GameFlavor::ClassicEra;
  if (name == "_classic_" || tag_is("wow_classic")) return GameFlavor::Classic;
  if (name.find("forever") != std::string::npos || name == "_classic_beta_") return GameFlavor::Forever;
  if (tag && tag->find("forever") != std::string::npos) return GameFlavor::Forever;
  return GameFlavor::Unknown;
}

}  // namespace

std::string_view game_flavor_json_text(GameFlavor flavor) {
  switch (flavor) {
    case GameFlavor::Forever: return "forever";
    case GameFlavor::Retail: return "retail";
    case GameFlavor::ClassicEra: return "classic_era";
    case GameFlavor::Classic: return "classic";
    case GameFlavor::Unknown: break;
  }
  return "unknown";
}

std::string_view game_flavor_display_name(GameFlavor flavor) {
  switch (flavor) {
    case GameFlavor::Forever: return "Forever";
    case GameFlavor::Retail: return "Retail";
    case GameFlavor::ClassicEra: return "ClassicEra";
    case GameFlavor::Classic: return "Classic";
    case GameFlavor::Unknown: break;
  }
  return "Unknown";
}

std::optional<uint32_t> interface_number_from_version(std::string_view version) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Stops after three parts, so the build number in "1.15.2.12345" is never looked at. The first
  // pass always adds a part, which makes `parts[0]` valid even for an empty version.
  while (parts.size() < 3) {
    size_t end = version.find('.', start);
    if (end == std::string_view::npos) {
      parts.push_back(version.substr(start));
      break;
    }
    parts.push_back(version.substr(start, end - start));
    start = end + 1;
  }
  auto major = read_u32_part(parts[0]);
  auto minor = parts.size() > 1 ? read_u32_part(parts[1]) : std::nullopt;
  if (!major || !minor) return std::nullopt;
  // Unlike major and minor, a missing or unreadable patch counts as 0: "1.15" and "1.15.x" both
  // give 1 * 10000 + 15 * 100 + 0 = 11500.
  uint32_t patch = parts.size() > 2 ? read_u32_part(parts[2]).value_or(0) : 0;
  // Unsigned arithmetic wraps around modulo 2^32, as the launcher's own numbers do.
  return *major * 10000u + *minor * 100u + patch;
}

// The ranges do not overlap but leave gaps: numbers below 10000, 12000 to 15999 and 17000 to 19999
// are Unknown. 11502 gives ClassicEra, 16000 gives Forever.
GameFlavor flavor_from_interface(uint32_t n) {
  if (n >= 16000 && n <= 16999) return GameFlavor::Forever;
  if (n >= 10000 && n <= 11999) return GameFlavor::ClassicEra;
  if (n >= 20000 && n <= 99999) return GameFlavor::Classic;
  if (n >= 100000) return GameFlavor::Retail;
  return GameFlavor::Unknown;
}

GameCandidate inspect_game_folder(const std::filesystem::path& folder) {
  GameCandidate candidate;
  candidate.path = path_display(folder);
  candidate.product = read_product_tag(folder);
  if (candidate.product) candidate.version = read_product_version(folder, *candidate.product);
  if (candidate.version) candidate.interface = interface_number_from_version(*candidate.version);
  // A number settles the matter even when it falls in a gap between the ranges: the candidate is
  // then confirmed with the flavor Unknown, and the name and tag are not consulted.
  if (candidate.interface) {
    candidate.confirmed = true;
    candidate.game = flavor_from_interface(*candidate.interface);
  } else {
    candidate.game = flavor_from_name_and_tag(folder, candidate.product);
  }
  // Independent of the flavor, so a candidate can have a known flavor and still be unusable.
  // Callers that adopt or store a folder have to check both.
  if (auto name = game_paths::first_unreadable_name(folder)) {
    candidate.unusable = game_texts::unreadable_folder_name(candidate.path, path_display(name->parent), name->readable);
  }
  return candidate;
}

ordered_json game_candidate_to_json(const GameCandidate& c) {
  ordered_json out = ordered_json::object();
  out["path"] = c.path;
  out["game"] = std::string(game_flavor_json_text(c.game));
  out["confirmed"] = c.confirmed;
  out["product"] = value_or_null(c.product);
  out["version"] = value_or_null(c.version);
  out["interface"] = value_or_null(c.interface);
  // Left out rather than written as null, so the key's presence alone tells that the folder cannot
  // be used.
  if (c.unusable) out["unusable"] = *c.unusable;
  return out;
}

}  // namespace km
