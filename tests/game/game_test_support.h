// Small helpers the game tests share: file builders, the shared temporary folder and scoped
// environment change under the names the game tests use, and the fixture of the game folder
// adoption (which setup's tests use too).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace km::game_test {

using km::testing::ScopedEnv;
using km::testing::TempDir;

inline void make_dirs(const std::filesystem::path& p) { std::filesystem::create_directories(p); }

using km::testing::write_text;

// Replaces every "@" in `pattern` with `value`.
inline std::string fill(std::string pattern, std::string_view value) {
  for (size_t at = pattern.find('@'); at != std::string::npos; at = pattern.find('@', at + value.size()))
    pattern.replace(at, 1, value);
  return pattern;
}

// The adoption of a flavor folder, through the real search places with HOME pointing into the
// test folder.
class AdoptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::exists("/Applications/World of Warcraft") ||
        std::filesystem::exists("/Users/Shared/Battle.net/Agent/product.db"))
      GTEST_SKIP() << "this computer has a game install of its own";
  }
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  std::filesystem::path install = tmp.path() / "Applications" / "World of Warcraft";
};

}  // namespace km::game_test
