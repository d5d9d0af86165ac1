#include "core/data_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace km {
namespace {

using km::testing::ScopedEnv;

TEST(DataDir, HomeWhenSetElseTheUserDatabase) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(resolve_data_dir().value(), "/home/someone/Library/Application Support/com.kelvorsmods.app");
  }
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::filesystem::path from_database =
      std::filesystem::path(entry->pw_dir) / "Library" / "Application Support" / "com.kelvorsmods.app";
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(resolve_data_dir().value(), from_database);
  }
}

}  // namespace
}  // namespace km
