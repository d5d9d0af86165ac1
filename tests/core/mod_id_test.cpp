/*
 * Checks that ModId::parse gives an id only for accepted text, that the id keeps this text
 * unchanged, and that ids compare by it, case included.
 */
#include "core/mod_id.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace km {
namespace {

TEST(ModIds, MadeOnlyFromPlainNames) {
  for (const char* good : {"kmod", "Foo_Bar-2", "-x", "_"}) {
    const std::optional<ModId> id = ModId::parse(good);
    ASSERT_TRUE(id.has_value()) << good;
    EXPECT_EQ(id->str(), good);
    EXPECT_EQ(std::string_view(*id), good);
  }
  for (const char* bad :
       {"", ".", "..", "../escape", "a/b", "/abs", "a\\b", "a b", ".hidden", "caf\xC3\xA9", "a*", "kmod.new", "kmod\n"})
    EXPECT_FALSE(ModId::parse(bad).has_value()) << bad;
  // The explicit length 5 keeps the NUL inside the view; without it the text would end at "ab".
  EXPECT_FALSE(ModId::parse(std::string_view("ab\0cd", 5)).has_value());
}

TEST(ModIds, CompareByTheirText) {
  EXPECT_EQ(ModId::parse("kmod"), ModId::parse("kmod"));
  EXPECT_NE(ModId::parse("kmod"), ModId::parse("Kmod"));
  EXPECT_LT(*ModId::parse("a"), *ModId::parse("b"));
}

}  // namespace
}  // namespace km
