/*
 * Feeds JSON bodies to the manifest parser and checks the parsed fields or the exact error text. A
 * manifest that parses goes on, with kKeys, to the download choice, which picks one url and its
 * signature. The two steps fail separately: a body can parse and still offer no download. The
 * absolute-URL check is also tested alone, and its relative-URL text reappears inside the parser's
 * message for a platform's `url`.
 */
#include "updates/app_update_manifest.h"

#include <gtest/gtest.h>

#include <array>

namespace km {
namespace {

// The order matters: the first key found in `platforms` is taken, and the no-match error prints
// the keys in this sequence.
constexpr std::array<std::string_view, 2> kKeys = {"linux-x86_64-app", "linux-x86_64"};

TEST(AppUpdateManifest, ReadsTheFieldsAndStripsLeadingVs) {
  auto manifest = parse_app_update_manifest(R"({
    "version": "vv0.1.24", "notes": "Faster", "pub_date": "2026-12-01T10:00:00.5+01:00",
    "platforms": {"linux-x86_64": {"url": "https://x.test/a.tar.gz", "signature": "c2ln"}},
    "extra": [1, 2]
  })");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(to_string(manifest->version), "0.1.24");
  EXPECT_EQ(manifest->notes, "Faster");
  // The body holds just the second key, so the choice has to pass over the absent
  // linux-x86_64-app.
  auto download = choose_app_update_download(*manifest, kKeys);
  ASSERT_TRUE(download.ok()) << download.error();
  EXPECT_EQ(download->url, "https://x.test/a.tar.gz");
  EXPECT_EQ(download->signature, "c2ln");
}

TEST(AppUpdateManifest, NameIsVersionAndARepeatedKeyKeepsItsLastValue) {
  auto by_name = parse_app_update_manifest(R"({"name": "0.2.0", "url": "https://x.test/a", "signature": "s"})");
  ASSERT_TRUE(by_name.ok()) << by_name.error();
  EXPECT_EQ(to_string(by_name->version), "0.2.0");
  // Repeating one spelling is accepted, unlike giving both `version` and `name`, which the next
  // test expects to be refused as a duplicate.
  auto repeated = parse_app_update_manifest(R"({"version": "0.1.0", "version": "0.3.0"})");
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  EXPECT_EQ(to_string(repeated->version), "0.3.0");
}

TEST(AppUpdateManifest, RefusedManifestsWithTheirTexts) {
  // Each row pairs a body with its whole error text. `version` and `name` fill one field, so both
  // together clash even when equal. 2026-02-30 is well formed but no real day, hence out of range,
  // while a date lacking its time or its offset ends too early.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"version": "0.1.24", "name": "0.1.24"})", "duplicate field `version`"},
      {R"({"notes": "x"})", "missing field `version`"},
      {R"({"version": 24})", "invalid type for `version`: expected a string"},
      {R"({"version": "0.1"})", "unexpected end of input while parsing patch version number"},
      {R"([1])", "invalid type: expected the update manifest to be a JSON object"},
      {R"({"version": "0.1.24", "pub_date": "yesterday"})",
       "invalid value for `pub_date`: input contains invalid characters"},
      {R"({"version": "0.1.24", "pub_date": "2026-12-01"})", "invalid value for `pub_date`: premature end of input"},
      {R"({"version": "0.1.24", "pub_date": "2026-02-30T10:00:00Z"})",
       "invalid value for `pub_date`: input is out of range"},
      {R"({"version": "0.1.24", "pub_date": "2026-12-01T10:00:00"})",
       "invalid value for `pub_date`: premature end of input"},
      {R"({"version": "0.1.24", "platforms": {"linux-x86_64": {"url": "https://x.test/a"}}})",
       "missing field `signature`"},
      {R"({"version": "0.1.24", "platforms": {"linux-x86_64": {"signature": "s"}}})", "missing field `url`"},
      {R"({"version": "0.1.24", "platforms": {"linux-x86_64": {"url": "a.tar.gz", "signature": "s"}}})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "0.1.24", "platforms": []})", "invalid type for `platforms`: expected an object"},
  };
  for (const auto& [body, message] : cases) {
    auto manifest = parse_app_update_manifest(body);
    // An accepted body ends the test here; a wrong text below lets the later rows run.
    ASSERT_FALSE(manifest.ok()) << body;
    EXPECT_EQ(manifest.error(), message) << body;
  }
}

TEST(AppUpdateManifest, DownloadChoiceAndItsMissingFieldTexts) {
  // Uses EXPECT because a gtest ASSERT returns without a value, which a lambda returning a string
  // cannot do.
  const auto choice_error = [](const char* body) {
    auto manifest = parse_app_update_manifest(body);
    EXPECT_TRUE(manifest.ok()) << manifest.error();
    auto download = choose_app_update_download(*manifest, kKeys);
    EXPECT_FALSE(download.ok());
    return download.ok() ? std::string() : download.error();
  };
  // A missing top-level `url` or `signature` passes the parser and fails at the choice, whereas
  // inside a platform entry it already fails the parse.
  EXPECT_EQ(choice_error(R"({"version": "0.1.24", "signature": "s"})"),
            "the `url` field was not set on the updater response");
  EXPECT_EQ(choice_error(R"({"version": "0.1.24", "url": "https://x.test/a"})"),
            "the `signature` field was not set on the updater response");
  // Once `platforms` is present without a matching key, the complete top-level pair is not used as
  // a fallback.
  EXPECT_EQ(choice_error(R"({"version": "0.1.24", "url": "https://x.test/top", "signature": "s",
                             "platforms": {"darwin-aarch64": {"url": "https://x.test/a", "signature": "s"}}})"),
            "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");

  // The first key present wins.
  auto both = parse_app_update_manifest(R"({"version": "0.1.24", "platforms": {
      "linux-x86_64": {"url": "https://x.test/plain", "signature": "s1"},
      "linux-x86_64-app": {"url": "https://x.test/app", "signature": "s2"}}})");
  ASSERT_TRUE(both.ok()) << both.error();
  // The body lists the plain key first, so this result shows that the order of kKeys decides.
  EXPECT_EQ(choose_app_update_download(*both, kKeys)->url, "https://x.test/app");
}

TEST(AppUpdateManifest, AbsoluteUrls) {
  EXPECT_TRUE(check_absolute_url("https://x.test/app/latest.json?t=1").ok());
  EXPECT_TRUE(check_absolute_url("http://127.0.0.1:9/latest.json").ok());
  // Without a scheme, even text that starts with a host name counts as relative.
  EXPECT_EQ(check_absolute_url("mods.test/app/latest.json?t=1").error(), "relative URL without a base");
  EXPECT_EQ(check_absolute_url("/app/latest.json").error(), "relative URL without a base");
  EXPECT_FALSE(check_absolute_url("https://exa mple.test/").ok());
}

}  // namespace
}  // namespace km
