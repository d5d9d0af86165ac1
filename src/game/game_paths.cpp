#include "game/game_paths.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text.h"

namespace km::game_paths {
namespace {

struct SplitPath {
  bool absolute = false;
  std::vector<std::string> parts;  // no empty and no "." parts
};

SplitPath split(const std::filesystem::path& path) {
  SplitPath out;
  const std::string& text = path.native();
  out.absolute = !text.empty() && text.front() == '/';
  size_t start = 0;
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
  if (s.parts.empty() || s.parts.back() == "..") return std::nullopt;
  return s.parts.back();
}

std::string last_component_text(const std::filesystem::path& path) {
  auto name = last_component(path);
  if (!name || !is_valid_utf8(*name)) return {};
  return *name;
}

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

std::filesystem::path folder_in_any_case(const std::filesystem::path& folder, std::string_view name) {
  const std::filesystem::path exact = folder / std::string(name);
  std::vector<std::string> matches;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().native();
    if (equals_ignoring_ascii_case(entry, name) && is_existing_folder(folder / entry))
      matches.push_back(std::move(entry));
  }
  if (matches.empty()) return exact;
  if (std::find(matches.begin(), matches.end(), name) != matches.end()) return exact;
  return folder / *std::min_element(matches.begin(), matches.end());
}

}  // namespace km::game_paths
