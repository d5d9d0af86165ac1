// Files and whole-tree snapshots for the tests that compare folder trees (temporary folders:
// support/temp_dir.h).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace km::testing {

// Every path below `root` with "<dir>" for a folder, "<link>" for a link, else the file's bytes.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    if (it->is_symlink())
      tree[rel] = "<link>";
    else if (it->is_directory())
      tree[rel] = "<dir>";
    else
      tree[rel] = read_text(it->path());
  }
  return tree;
}

// Where a file with `contents` is found below each of `roots` (a name for it, and its folder): the
// name followed by the path below it, as a story that follows the player's own file reports it.
inline std::vector<std::string> places_holding(
    const std::string& contents, const std::vector<std::pair<std::string, std::filesystem::path>>& roots) {
  std::vector<std::string> places;
  for (const auto& [name, folder] : roots) {
    for (const auto& [path, held] : snapshot(folder))
      if (held == contents) places.push_back(name + path);
  }
  return places;
}

}  // namespace km::testing
