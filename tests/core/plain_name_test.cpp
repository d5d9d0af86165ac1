/*
 * Checks is_plain_name against names it must accept and names it must refuse, such as one with
 * bytes outside ASCII.
 */
#include "core/plain_name.h"

#include <gtest/gtest.h>

namespace km {
namespace {

TEST(PlainNames, LettersDigitsDashAndUnderscoreOnly) {
  for (const char* good : {"a", "Foo_Bar-2", "-x", "_"}) EXPECT_TRUE(is_plain_name(good)) << good;
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a b", "caf\xC3\xA9", "a*"})
    EXPECT_FALSE(is_plain_name(bad)) << bad;
}

}  // namespace
}  // namespace km
