// Small helpers the game tests share: file builders, and the shared temporary folder and scoped
// environment change under the names the game tests use.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace km::game_test {

using km::testing::ScopedEnv;
using km::testing::TempDir;

inline void make_dirs(const std::filesystem::path& p) { std::filesystem::create_directories(p); }

inline void write_text(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Replaces every "@" in `pattern` with `value`.
inline std::string fill(std::string pattern, std::string_view value) {
  for (size_t at = pattern.find('@'); at != std::string::npos; at = pattern.find('@', at + value.size()))
    pattern.replace(at, 1, value);
  return pattern;
}

}  // namespace km::game_test
