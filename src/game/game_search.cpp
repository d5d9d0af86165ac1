/*
 * Collects candidate install folders and turns those that exist into an ordered list of flavor
 * folders. Candidates are cut out of the launcher database's raw bytes, taken from the fixed
 * roots, or built inside each Wine prefix, and their order decides the order of the results. Each
 * one is checked on disk, compared with earlier ones by a lower-cased key, then expanded into its
 * flavor folders. A database that cannot be read or a folder that cannot be listed adds nothing
 * and stops nothing, so the answer may be empty. The picker's start folder is chosen afterwards
 * from that answer.
 */
#include "game/game_search.h"

#include <locale.h>
#include <algorithm>
#include <array>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <set>
#include <system_error>

#include "core/files.h"
#include "core/platform.h"
#include "core/text.h"
#include "game/game_paths.h"

namespace km {
namespace {

constexpr std::string_view kGameMarker = "World of Warcraft";

bool is_flavor_name(std::string_view name) { return name.size() >= 3 && name.front() == '_' && name.back() == '_'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The install path one printable run of the database names, if any.
std::optional<std::string> install_path_in_run(std::string_view run) {
  // Only the first marker in a run counts, and the path ends with it: `D:\Games\World of
  // Warcraft\_retail_` gives `D:/Games/World of Warcraft`.
  const size_t i = run.find(kGameMarker);
  if (i == std::string_view::npos) return std::nullopt;
  const size_t end = i + kGameMarker.size();

  // A drive-letter path ("D:\Games\World of Warcraft"), the one nearest to the marker.
  for (size_t p = i; p >= 1; --p) {
    // `p` is the place of the colon. Walking down from the marker meets the nearest drive first,
    // so `C:/old D:/Games/World of Warcraft` gives the D: path.
    if (p + 1 < run.size() && is_ascii_letter(run[p - 1]) && run[p] == ':' &&
        (run[p + 1] == '\\' || run[p + 1] == '/')) {
      std::string path(run.substr(p - 1, end - (p - 1)));
      std::replace(path.begin(), path.end(), '\\', '/');
      return path;
    }
  }

  const std::string_view before = run.substr(0, i);
  size_t start = std::string_view::npos;
  for (std::string_view marker : {"/Applications/", "/Users/", "/Volumes/"}) {
    size_t at = before.find(marker);
    // The leftmost match wins, because one folder can lie inside another: in
    // `/Users/me/Applications/World of Warcraft` the markers are found at 9 and 0, and starting at
    // 9 would lose the front of the path. `npos` is the largest value, so the first match replaces
    // it.
    if (at != std::string_view::npos) start = std::min(start, at);
  }
  if (start == std::string_view::npos) return std::nullopt;
  return std::string(run.substr(start, end - start));
}

// Lower-casing by the C library's Unicode tables, so "/Applications" and "/applications" (or any
// non-ASCII letters in a folder name) give the same key.
std::string unicode_lower(std::string_view utf8) {
  // Made on the first call and kept for the life of the process. If it cannot be made, only ASCII
  // letters are folded.
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = byte;
    size_t len = 1;
    if (byte >= 0xF0) {
      cp = byte & 0x07;
      len = 4;
    } else if (byte >= 0xE0) {
      cp = byte & 0x0F;
      len = 3;
    } else if (byte >= 0xC0) {
      cp = byte & 0x1F;
      len = 2;
    }
    // A sequence that would run past the end is cut to its lead byte, so the loop below stays
    // inside the text.
    if (i + len > utf8.size()) len = 1;
    // Each further byte adds six bits: for C3 89 (É), 0x03 becomes 0xC9, which is lower-cased to
    // 0xE9 (é).
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    uint32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp - 'A' + 'a';
    } else if (utf8_locale != static_cast<locale_t>(0)) {
      lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
    }
    append_utf8(out, lower);
  }
  return out;
}

}  // namespace

GameSearchPlaces default_game_search_places() {
  GameSearchPlaces places;
  places.launcher_db = std::filesystem::path(std::string(kLauncherDatabasePath));
  places.fixed_roots.emplace_back(std::string(kApplicationsInstallPath));
  if (const char* home = std::getenv("HOME")) {
    places.fixed_roots.push_back(std::filesystem::path(home) / std::string(kHomeInstallSuffix));
    // A prefix relative to the working folder is no place a player keeps the game.
    if (*home != '\0') {
      for (std::string_view pattern : platform::kHomeWinePrefixPatterns)
        places.wine_prefix_patterns.push_back(std::filesystem::path(home) / std::string(pattern));
      places.home = home;
    }
  }
  return places;
}

std::filesystem::path folder_picker_start(const GameSearchPlaces& places,
                                          const std::vector<std::filesystem::path>& found) {
  for (const auto& pattern : places.wine_prefix_patterns) {
    std::filesystem::path place;
    for (const auto& part : pattern) {
      if (part.native() == "*") break;
      place /= part;
    }
    if (!game_paths::is_existing_folder(place)) continue;
    const bool holds_a_game = std::any_of(found.begin(), found.end(), [&](const std::filesystem::path& dir) {
      // Compared component by component, so `/home/me/Games2` does not count as inside
      // `/home/me/Games`. The second test leaves out a flavor folder that is the place itself.
      const auto [end_of_place, rest] = std::mismatch(place.begin(), place.end(), dir.begin(), dir.end());
      return end_of_place == place.end() && rest != dir.end();
    });
    // The first existing place settles the answer; later patterns are not tried, even if a game
    // lies in one of them.
    return holds_a_game ? place : places.home;
  }
  return places.home;
}

std::vector<std::filesystem::path> expand_prefix_pattern(const std::filesystem::path& pattern) {
  std::filesystem::path base;
  auto part = pattern.begin();
  for (; part != pattern.end() && part->native() != "*"; ++part) base /= *part;
  if (part == pattern.end()) return {pattern};
  std::filesystem::path rest;
  // Only the first "*" is expanded; a later one would stay in `rest` as an ordinary name.
  for (++part; part != pattern.end(); ++part) rest /= *part;

  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  if (ec) return {};
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // An error midway ends the listing but keeps the names read so far.
    if (ec) break;
    std::string name = it->path().filename().native();
    if (game_paths::is_existing_folder(base / name)) names.push_back(std::move(name));
  }
  // Directory iteration has no defined order, so sorting keeps the search order the same from run
  // to run.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> out;
  out.reserve(names.size());
  // Joining an empty `rest` would leave a trailing separator on the path.
  for (const auto& name : names) out.push_back(rest.empty() ? base / name : base / name / rest);
  return out;
}

std::optional<std::filesystem::path> map_into_prefix(const std::filesystem::path& prefix,
                                                     std::string_view windows_path) {
  // Expects forward slashes, which install_path_in_run has already put in. A path such as
  // `/Applications/World of Warcraft` fails at its first character.
  if (windows_path.size() < 3 || !is_ascii_letter(windows_path[0]) || windows_path[1] != ':' || windows_path[2] != '/')
    return std::nullopt;
  // Setting this bit lower-cases an ASCII letter: 'D' (0x44) becomes 'd' (0x64).
  const char drive = static_cast<char>(windows_path[0] | 0x20);
  const std::filesystem::path drive_folder =
      drive == 'c' ? prefix / "drive_c" : prefix / "dosdevices" / (std::string(1, drive) + ":");
  // The slash after the colon goes too, since joining an absolute path would discard the drive
  // folder. `D:/Games/World of Warcraft` ends up as `dosdevices/d:/Games/World of Warcraft` under
  // the prefix.
  const std::string_view rest = windows_path.substr(3);
  return rest.empty() ? drive_folder : drive_folder / std::string(rest);
}

int flavor_rank(std::string_view folder_name) {
  static constexpr std::array<std::string_view, 6> kRanked = {"_classic_beta_", "_forever_", "_forever_beta_",
                                                              "_classic_era_",  "_classic_", "_retail_"};
  for (size_t i = 0; i < kRanked.size(); ++i)
    if (kRanked[i] == folder_name) return static_cast<int>(i);
  return static_cast<int>(kRanked.size());
}

bool is_flavor_dir(const std::filesystem::path& path) {
  if (!game_paths::is_existing_folder(path)) return false;
  // The name alone is enough, so an empty `_retail_` folder counts. A name that is not UTF-8 comes
  // back empty and has to pass by its contents below.
  if (is_flavor_name(game_paths::last_component_text(path))) return true;
  // In any case, as the game reads them (game_paths::folder_in_any_case).
  return game_paths::is_existing_folder(game_paths::folder_in_any_case(path, "Interface")) ||
         game_paths::is_existing_folder(game_paths::folder_in_any_case(path, "WTF"));
}

std::vector<std::filesystem::path> flavor_dirs(const std::filesystem::path& root) {
  // A root that is itself a flavor folder is the whole answer; its subfolders are not looked at.
  if (is_flavor_dir(root)) return {root};
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return {};
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || !is_flavor_name(name)) continue;
    if (!game_paths::is_existing_folder(root / name)) continue;
    names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int ra = flavor_rank(a), rb = flavor_rank(b);
    // Names outside the rank list share one rank and fall back to byte order: `_ptr_`, `_retail_`,
    // `_classic_` sort as `_classic_` (4), `_retail_` (5), `_ptr_` (6).
    return ra != rb ? ra < rb : a < b;
  });
  std::vector<std::filesystem::path> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(root / name);
  return out;
}

std::vector<std::string> install_roots_from_launcher_db(std::string_view bytes) {
  std::string text(bytes);
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Turning every other byte into a line feed splits the binary data into runs of printable
    // text, so no knowledge of the database's format is needed.
    if (b < 0x20 || b > 0x7E) c = '\n';
  }
  std::vector<std::string> roots;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A run holds printable ASCII only, so spaces are all there is to trim.
    std::string_view run = trim_ascii(std::string_view(text).substr(start, end - start));
    if (auto path = install_path_in_run(run)) {
      // Compared exactly, so spellings that differ in case all stay here; find_game_dir folds them
      // later.
      if (std::find(roots.begin(), roots.end(), *path) == roots.end()) roots.push_back(std::move(*path));
    }
    // After the last run this is one past the text's size, which ends the loop. A start equal to
    // the size still gives one empty run, which names no path.
    start = end + 1;
  }
  return roots;
}

std::vector<std::filesystem::path> find_game_dir(const GameSearchPlaces& places) {
  std::vector<std::filesystem::path> roots;
  if (auto bytes = read_file_bytes(places.launcher_db); bytes.ok()) {
    for (auto& root : install_roots_from_launcher_db(*bytes)) roots.emplace_back(std::move(root));
  }
  roots.insert(roots.end(), places.fixed_roots.begin(), places.fixed_roots.end());
  for (const auto& pattern : places.wine_prefix_patterns) {
    for (const auto& prefix : expand_prefix_pattern(pattern)) {
      if (auto bytes = read_file_bytes(prefix / std::string(kPrefixLauncherDatabasePath)); bytes.ok()) {
        // Only Windows paths name a folder of this prefix; a Mac path in it names none.
        for (const auto& windows_path : install_roots_from_launcher_db(*bytes)) {
          if (auto root = map_into_prefix(prefix, windows_path)) roots.push_back(std::move(*root));
        }
      }
      // Added whether or not the prefix has a database; those that do not exist drop out in the
      // loop below.
      for (std::string_view install : kPrefixInstallPaths) roots.push_back(prefix / std::string(install));
    }
  }

  std::set<std::string> seen;
  std::vector<std::filesystem::path> found;
  for (const auto& root : roots) {
    // Checked before the key is recorded: on a case-sensitive disk, a missing `/games/world of
    // warcraft` would otherwise hide an existing `/games/World of Warcraft`.
    if (!game_paths::is_existing_folder(root)) continue;
    // The first spelling found is kept, so a root named by both the database and the fixed list
    // keeps its earlier place.
    if (!seen.insert(unicode_lower(path_display(root))).second) continue;
    for (auto& dir : flavor_dirs(root)) found.push_back(std::move(dir));
  }
  return found;
}

std::vector<std::filesystem::path> find_game_dir() { return find_game_dir(default_game_search_places()); }

}  // namespace km
