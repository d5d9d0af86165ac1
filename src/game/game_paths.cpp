/*
 * Path helpers that work on the path's raw text, so names that are not UTF-8 survive unchanged.
 * Some only take the text apart and never touch the disk; others list folders to find an entry by
 * a looser match, either in another letter case or by the readable form of an unreadable name.
 * Disk errors are taken through error codes and end as "not there" or as no match.
 */
#include "game/game_paths.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text.h"

namespace km::game_paths {
namespace {

// ".." is kept as an ordinary part, since nothing here resolves it.
struct SplitPath {
  bool absolute = false;
  std::vector<std::string> parts;  // no empty and no "." parts
};

SplitPath split(const std::filesystem::path& path) {
  SplitPath out;
  const std::string& text = path.native();
  out.absolute = !text.empty() && text.front() == '/';
  size_t start = 0;
  // The bound includes `text.size()` so that a last part without a slash after it is still taken;
  // `start` then becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.parts.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> last_component(const std::filesystem::path& path) {
  SplitPath s = split(path);
  // The root, an empty path and a path ending in ".." have no name of their own.
  if (s.parts.empty() || s.parts.back() == "..") return std::nullopt;
  return s.parts.back();
}

// Gives empty text both for no name and for a name that is not UTF-8, so callers can compare the
// result with a known name without a separate check.
std::string last_component_text(const std::filesystem::path& path) {
  auto name = last_component(path);
  if (!name || !is_valid_utf8(*name)) return {};
  return *name;
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and "a" gives an empty path that is
// still a result. Only a path without parts, such as "/" or ".", gives none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  SplitPath s = split(path);
  if (s.parts.empty()) return std::nullopt;
  s.parts.pop_back();
  std::string text = s.absolute ? "/" : "";
  for (size_t i = 0; i < s.parts.size(); ++i) {
    if (i > 0) text += '/';
    text += s.parts[i];
  }
  return std::filesystem::path(text);
}

bool is_existing_folder(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// An exact spelling wins over other cases. Otherwise the smallest name in byte order is taken,
// because directory order is unspecified and the same folder must come out each time: of "addons"
// and "ADDONS" it is "ADDONS". A folder that cannot be listed gives the name as written.
std::filesystem::path folder_in_any_case(const std::filesystem::path& folder, std::string_view name) {
  const std::filesystem::path exact = folder / std::string(name);
  std::vector<std::string> matches;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().native();
    // The folder test passes over a plain file that happens to have the name.
    if (equals_ignoring_ascii_case(entry, name) && is_existing_folder(folder / entry))
      matches.push_back(std::move(entry));
  }
  if (matches.empty()) return exact;
  if (std::find(matches.begin(), matches.end(), name) != matches.end()) return exact;
  return folder / *std::min_element(matches.begin(), matches.end());
}

std::optional<UnreadableName> first_unreadable_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (is_valid_utf8(text)) return std::nullopt;
  std::string parent = text.starts_with('/') ? "/" : "";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view name = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    // `parent` so far holds only names that passed this check, so it can be shown as it is.
    if (!is_valid_utf8(name)) {
      size_t readable = 0;
      // Steps over whole characters until a length of 0 marks the first bad byte: for the bytes
      // "ab\xFFc" `readable` ends at 2 and the name is cut to "ab".
      for (size_t length = 0; readable < name.size() && (length = utf8_char_length(name, readable)) != 0;)
        readable += length;
      return UnreadableName{std::filesystem::path(parent), std::string(name.substr(0, readable))};
    }
    if (!parent.empty() && !parent.ends_with('/')) parent += '/';
    parent += name;
  }
  return std::nullopt;
}

namespace {

// The entry of `folder` whose name is not UTF-8 and reads as `shown` once its bytes are made
// readable, if any. Out of folder_behind_display_text's loop, where clang-tidy's check of optional
// accesses would not finish (see .clang-tidy).
std::optional<std::string> entry_shown_as(const std::filesystem::path& folder, const std::string& shown) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end_it; !ec && it != end_it; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) && utf8_lossy(name) == shown) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> folder_behind_display_text(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  // Unreadable bytes show as U+FFFD, so a text without it cannot stand for such a name, and the
  // disk is left alone.
  if (text.find(kReplacement) == std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // A path that exists as written stands for itself, even with a real U+FFFD in a name.
  // `symlink_status` does not follow a link in the last place, so a dangling link counts as
  // existing too.
  if (std::filesystem::exists(std::filesystem::symlink_status(std::string(text), ec))) return std::nullopt;
  std::string real = text.starts_with('/') ? "/" : "";
  bool matched = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string part(text.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // The "." serves only to look things up for a relative text; `real` itself stays relative.
    const std::filesystem::path folder = real.empty() ? std::filesystem::path(".") : std::filesystem::path(real);
    std::string next = part;
    // Only a part that is missing and holds U+FFFD is searched for. Others are taken as written,
    // and the check at the end catches those that do not exist.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder / part, ec)) &&
        part.find(kReplacement) != std::string::npos) {
      const std::optional<std::string> found = entry_shown_as(folder, part);
      if (!found) return std::nullopt;
      next = *found;
      matched = true;
    }
    if (!real.empty() && !real.ends_with('/')) real += '/';
    real += next;
  }
  // Without a replaced part the text is simply a path that is not there, and the callers must not
  // report it as an unreadable name.
  if (!matched || !is_existing_folder(real)) return std::nullopt;
  return std::filesystem::path(real);
}

}  // namespace km::game_paths
