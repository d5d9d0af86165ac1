// Files and whole-tree snapshots for the add-on tests (temporary folders: support/temp_dir.h).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace km::testing {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below `root` with "<dir>" for a folder, "<link>" for a link, else the file's bytes.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    if (it->is_symlink()) tree[rel] = "<link>";
    else if (it->is_directory()) tree[rel] = "<dir>";
    else tree[rel] = read_text(it->path());
  }
  return tree;
}

}  // namespace km::testing
