/*
 * Checks that strict semver strings come back unchanged after a parse and a print, that malformed
 * ones are refused with an exact message, and that parsed versions compare in one fixed order. The
 * order test builds its versions with the same parser, so a parser fault can fail it too.
 */
#include "updates/app_update_version.h"

#include <gtest/gtest.h>

namespace km {
namespace {

TEST(SemVerParse, AcceptsStrictVersionsAndPrintsThemBack) {
  for (const char* text :
       {"0.1.23", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+exp.sha.5114f85", "10.20.30-0A.is.legal"}) {
    auto version = parse_semver(text);
    ASSERT_TRUE(version.ok()) << text << ": " << version.error();
    EXPECT_EQ(to_string(*version), text);
  }
}

TEST(SemVerParse, RefusesWithTheParsersMessage) {
  // The messages are compared word for word, so rewording one in the parser breaks this table. The
  // twenty nines in the last row have as many digits as the largest u64, 18446744073709551615, so
  // counting digits would not catch that overflow.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1.2.x", "unexpected character 'x' while parsing patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3-beta_1", "unexpected character '_' while parsing pre-release identifier"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {"1.2.99999999999999999999", "value of patch version number exceeds u64::MAX"},
  };
  for (const auto& [text, message] : cases) {
    auto version = parse_semver(text);
    ASSERT_FALSE(version.ok()) << text;
    EXPECT_EQ(version.error(), message) << text;
  }
}

// Numeric identifiers compare as numbers: beta.2 comes before beta.11 and +2 before +10, where
// text order would say the reverse. Build metadata, which semver precedence ignores, breaks ties
// here, so 0.1.23 < 0.1.23+1 < 0.1.23+a.
TEST(SemVerOrder, PrecedenceThenBuildMetadata) {
  // Each version is older than the next.
  const std::vector<const char*> ascending = {
      "0.1.22",      "0.1.23-alpha",  "0.1.23-alpha.1", "0.1.23-alpha.beta",
      "0.1.23-beta", "0.1.23-beta.2", "0.1.23-beta.11", "0.1.23-rc.1",
      "0.1.23",      "0.1.23+1",      "0.1.23+2",       "0.1.23+10",
      "0.1.23+10.a", "0.1.23+a",      "0.1.24-beta.1",  "0.1.24",
      "0.2.0",       "1.0.0",
  };
  // Only neighbours are compared, in both directions: 18 entries give 17 pairs.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    const SemVer older = *parse_semver(ascending[i]);
    const SemVer newer = *parse_semver(ascending[i + 1]);
    EXPECT_EQ(compare_app_versions(older, newer), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_app_versions(newer, older), std::strong_ordering::greater) << ascending[i + 1];
  }
  EXPECT_EQ(compare_app_versions(*parse_semver("0.1.23+b.1"), *parse_semver("0.1.23+b.1")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace km
