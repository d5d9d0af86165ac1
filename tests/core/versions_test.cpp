#include "core/versions.h"

#include <gtest/gtest.h>

namespace km {
namespace {

TEST(CompareVersions, OrdersTheDocumentedExamples) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };  // -1 less, 0 equal, 1 greater
  const Case cases[] = {
      {"1.2.3-beta.2", "1.2.3-beta.10", -1},
      {"1.2.3-beta.10", "1.2.3", -1},
      {"1.2.3-beta.10", "1.2.2", 1},
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.0.0", 0},
      {"1.2.x", "1.2", 1},
      {"1.10", "1.9", 1},
      {"1.02", "1.2", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1", 0},
      {"1.0.0+build-5", "1.0.0", 0},
      {"1.2.3-", "1.2.3", 0},
      {"vv2.0", "2.0", 0},
      {"V2.0-Beta", "2.0-beta", -1},
      {"abc", "999", 1},
      {"", "0", 1},
      {"", "999", 1},
      {"1.", "1", 1},
      {"18446744073709551616", "18446744073709551615", 1},
      {"18446744073709551616", "18446744073709551617", -1},
      {" v1.2 ", "1.2", 0},
      {"1.2+build.7", "1.2", 0},
      {"007", "7", 0},
      {"1..2", "1.0.2", 1},
      {"\xE2\x80\x83"
       "1.2\xC2\xA0",
       "1.2", 0},
  };
  for (const Case& c : cases) {
    const auto order = compare_versions(c.a, c.b);
    const int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
    const auto reverse = compare_versions(c.b, c.a);
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.expected) << "antisymmetry " << c.a << " vs " << c.b;
  }
}

TEST(CompareVersions, TellsPreReleases) {
  EXPECT_TRUE(is_prerelease("1.0-rc.1"));
  EXPECT_FALSE(is_prerelease("1.2.3-"));
  EXPECT_FALSE(is_prerelease("1.0.0+build-5"));
}

}  // namespace
}  // namespace km
