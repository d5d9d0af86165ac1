/*
 * Pins down the rules a catalog entry and its release must pass, with the exact message for each
 * refusal. The tests follow the data: a listed mod has its patterns merged into its folders, is
 * checked into a CatalogMod and has its keep paths split; then a release document is read, its
 * release is checked and weighed against the beta. The larger tests loop over a table of cases, so
 * a new rule is usually one more row. Messages are compared whole, so new wording in the checks
 * has to be matched here.
 */
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "catalog/keep_path.h"
#include "catalog_fixtures.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

// Fills in name and latest, so a case can fail only over the fields it sets itself.
ListedMod mod_with(std::string id, std::vector<std::string> folders) {
  ListedMod mod{.id = std::move(id)};
  mod.name = "Name";
  mod.latest = "https://x/latest.json";
  mod.folders = std::move(folders);
  return mod;
}

TEST(MergeFolderPatterns, AppendsEachNewEntryOnceAndEmptiesThePatterns) {
  ListedMod mod = mod_with("m", {"Foo"});
  // `Foo` is already a folder and `Foo_Extra*` is given twice, so these three patterns add a
  // single entry, placed after the listed folder.
  mod.folder_patterns = {"Foo_Extra*", "Foo", "Foo_Extra*"};
  const ListedMod merged = merge_folder_patterns(mod);
  EXPECT_EQ(merged.folders, (std::vector<std::string>{"Foo", "Foo_Extra*"}));
  EXPECT_TRUE(merged.folder_patterns.empty());
}

TEST(CheckedCatalogMod, GivesTheFirstFailingChecksMessage) {
  struct Case {
    std::string id;
    std::vector<std::string> folders;
    std::vector<std::string> patterns;
    std::optional<std::string> toc;
    std::vector<std::string> keep;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"my.mod", {}, {}, std::nullopt, {}, "mod id my.mod is not a plain name"},
      {"", {"Foo"}, {}, std::nullopt, {}, "mod id  is not a plain name"},
      {"m", {}, {}, std::nullopt, {}, "m lists no addon folders"},
      {"m", {}, {"Foob*"}, std::nullopt, {}, std::nullopt},
      {"m", {"Foob*"}, {}, std::nullopt, {}, std::nullopt},
      {"m", {"Foo", "Foo*"}, {}, std::nullopt, {}, "m: folder Foo* is not a plain name or prefix pattern"},
      {"m", {"*"}, {}, std::nullopt, {}, "m: folder * is not a plain name or prefix pattern"},
      {"m", {"Foo**"}, {}, std::nullopt, {}, "m: folder Foo** is not a plain name or prefix pattern"},
      {"m", {"Foo Bar"}, {}, std::nullopt, {}, "m: folder Foo Bar is not a plain name or prefix pattern"},
      {"m", {"Foo"}, {"../up"}, std::nullopt, {}, "m: folder ../up is not a plain name or prefix pattern"},
      {"m", {"Foob*"}, {}, "Foob*", {}, std::nullopt},
      {"m", {"Foob*"}, {}, "FoobBar", {}, "m: toc folder FoobBar is not one of its folders"},
      {"m", {"Foo"}, {}, std::nullopt, {"Foo/Settings.lua", "Foo"}, std::nullopt},
      {"m", {"Foob*"}, {}, std::nullopt, {"Foob*/x"}, std::nullopt},
      {"m", {"Foob*"}, {}, std::nullopt, {"FoobBar/x"}, "m: keep path FoobBar/x is outside its folders"},
  };
  for (const Case& c : cases) {
    ListedMod mod = mod_with(c.id, c.folders);
    mod.folder_patterns = c.patterns;
    mod.toc = c.toc;
    mod.keep = c.keep;
    // Merging comes first so that entries from the patterns meet the folder checks: a mod with no
    // folders but the pattern `Foob*` passes, and the pattern `../up` is refused as a folder.
    const Result<CatalogMod> checked = checked_catalog_mod(merge_folder_patterns(mod));
    // Success becomes an empty optional, so one comparison catches a wrong message, a missing
    // failure and an unexpected one.
    EXPECT_EQ(checked.ok() ? std::nullopt : std::optional(checked.error()), c.message)
        << c.id << " " << ::testing::PrintToString(c.folders);
    // A mod that passes comes out whole, its id the one it was listed with.
    if (checked.ok()) {
      EXPECT_EQ(checked->id.str(), c.id);
      EXPECT_EQ(checked->keep, c.keep);
    }
  }
  // A NUL would end the path where the system reads it: "Foo/x\0/../../y" would pass for "Foo/x".
  for (const std::string& outside :
       {std::string("foo/Settings.lua"), std::string("Bar/x"), std::string("/Foo/x"), std::string("Foo\\x"),
        std::string("Foo/../x"), std::string("Foo/a..b"), std::string(), std::string("Foo/x\0y", 7)}) {
    // The list also has a folder in the wrong case, a leading slash, a backslash, an empty path,
    // and `..` even inside a name. The explicit length 7 keeps the bytes from the NUL on, which a
    // plain literal would lose.
    ListedMod mod = mod_with("m", {"Foo"});
    // A good path stands before the bad one, so the check has to go past the first entry and name
    // the one that failed.
    mod.keep = {"Foo/ok.lua", outside};
    EXPECT_EQ(checked_catalog_mod(mod).error(), "m: keep path " + outside + " is outside its folders");
    // Built by hand instead of by checked_catalog_mod, to show that checked_keep_paths refuses the
    // same paths without relying on the earlier check.
    const CatalogMod unchecked{.id = test_mod_id("m"), .folders = mod.folders, .keep = mod.keep};
    EXPECT_EQ(checked_keep_paths(unchecked).error(), "m: keep path " + outside + " is outside its folders");
  }
}

// The checked mod carries every field the listing gave, beside the id the check made.
TEST(CheckedCatalogMod, KeepsEveryListedField) {
  // Each field gets a value other than its default, so one dropped on the way shows up as a
  // difference. The patterns are not merged here and must come through as they were listed.
  const ListedMod listed{.id = "m",
                         .name = "Name",
                         .description = "About",
                         .icon = "https://x/icon.png",
                         .latest = "https://x/latest.json",
                         .latest_beta = "https://x/beta.json",
                         .folders = {"Foo", "Foob*"},
                         .toc = "Foo",
                         .homepage = "https://x/",
                         .keep = {"Foo/Settings.lua"},
                         .folder_patterns = {"Foo_Extra*"},
                         .bugs = BugSource{"Foo/Bugs.lua", "FooBugs", "Foo/Ledger.lua"},
                         .seed_files = {{"Foo/Seed.lua", "seed"}}};
  const Result<CatalogMod> checked = checked_catalog_mod(listed);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked->id, test_mod_id("m"));
  // The generic parameter lets one field list serve both record types. The id is left out because
  // it is a plain string before the check and a checked id after it. std::tie holds references, so
  // both mods must outlive the comparison. A field added to the records has to be added here, or
  // its loss goes unnoticed.
  const auto fields = [](const auto& m) {
    return std::tie(m.name, m.description, m.icon, m.latest, m.latest_beta, m.folders, m.toc, m.homepage, m.keep,
                    m.folder_patterns, m.bugs, m.seed_files);
  };
  EXPECT_EQ(fields(*checked), fields(listed));
}

// The entry check hands out the keep paths it passed, each with its folder in AddOns and the rest
// below it; the add-on operations take them as they are.
TEST(CheckedKeepPaths, AreTheCatalogsPathsSplitAtTheirFolder) {
  CatalogMod mod{.id = test_mod_id("m"), .folders = {"Foo", "Foob*"}};
  mod.keep = {"Foo/Settings.lua", "Foo", "Foo/Profiles/me.lua", "Foob*/x"};
  auto checked = checked_keep_paths(mod);
  ASSERT_TRUE(checked.ok()) << checked.error();
  // Stops on a wrong count, because the loop below indexes four entries.
  ASSERT_EQ(checked->size(), 4u);
  // The part below the folder keeps its leading slash and is empty when the whole folder is kept;
  // a pattern keeps its star. The two parts joined give the path back.
  const std::pair<std::string, std::string> parts[] = {
      {"Foo", "/Settings.lua"}, {"Foo", ""}, {"Foo", "/Profiles/me.lua"}, {"Foob*", "/x"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*checked)[i].str(), mod.keep[i]);
    EXPECT_EQ((*checked)[i].first_folder(), parts[i].first);
    EXPECT_EQ((*checked)[i].below(), parts[i].second);
  }
}

using km::testing::kSha;

// Valid unless told otherwise, so a test passes only the part it wants to break.
Latest release(std::string version, std::string sha = kSha, std::string url = "https://x/a.zip") {
  Latest out;
  out.version = std::move(version);
  out.url = std::move(url);
  out.sha256 = std::move(sha);
  return out;
}

TEST(CheckRelease, Sha256ThenSchemeThenHttps) {
  struct Case {
    std::string sha;
    std::string url;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {kSha, "https://x/a.zip", std::nullopt},
      {std::string(64, 'F'), "https://x/a.zip", std::nullopt},
      {std::string(32, 'a') + std::string(32, 'B'), "https://x/a.zip", std::nullopt},
      {std::string(63, 'a'), "https://x/a.zip", "latest.json has no valid sha256"},
      {std::string(65, 'a'), "ftp://x", "latest.json has no valid sha256"},
      {std::string(63, 'a') + "g", "https://x/a.zip", "latest.json has no valid sha256"},
      {kSha, "HTTPS://x/a.zip", "latest.json url is not http(s)"},
      {kSha, "ftp://x/a.zip", "latest.json url is not http(s)"},
      {kSha, "http://mods.example.com/a.zip", "latest.json url is not https"},
      {kSha, "http://127.0.0.1:9000/a.zip", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_release(release("1.0", c.sha, c.url)), c.problem) << c.sha << " " << c.url;
}

// version_json goes in as raw JSON, quotes included, so a test can pass the number 5 where a
// string belongs. extra must bring its own leading comma.
std::string doc(const std::string& version_json, const std::string& extra = "") {
  return "{\"version\":" + version_json + ",\"url\":\"https://x/a.zip\",\"sha256\":\"" + kSha + "\"" + extra + "}";
}
const std::string kBeta = R"({"version":"2.0-beta.1","url":"https://x/b.zip","sha256":")" + kSha + "\"}";

TEST(ReadReleaseJson, FindsTheStableAndTheEmbeddedBeta) {
  auto both = read_release_json(json::parse(doc("\"1.0\"", ",\"beta\":" + kBeta)));
  ASSERT_TRUE(both.ok()) << both.error();
  ASSERT_TRUE(both->stable && both->beta);
  EXPECT_EQ(both->stable->version, "1.0");
  EXPECT_FALSE(both->stable->beta);  // the stable copy carries no nested beta
  EXPECT_EQ(both->beta->version, "2.0-beta.1");

  // Without a version at the top level the document is still accepted for its beta alone.
  auto beta_only = read_release_json(json::parse("{\"beta\":" + kBeta + "}"));
  ASSERT_TRUE(beta_only.ok()) << beta_only.error();
  EXPECT_FALSE(beta_only->stable);
  EXPECT_TRUE(beta_only->beta);

  auto null_beta = read_release_json(json::parse(doc("\"1.0\"", ",\"beta\":null")));
  ASSERT_TRUE(null_beta.ok()) << null_beta.error();
  EXPECT_FALSE(null_beta->beta);
}

TEST(ReadReleaseJson, FailuresAndTheirPrefixes) {
  struct Case {
    std::string document;
    std::string error;
  };
  // A top level whose version is not a string is no release: with 5 and no beta nothing is named,
  // while in the last row the beta is still read and fails over its own address. A broken beta
  // beside a stable release is reported under `latest.json:`, a broken beta standing alone under
  // `latest.json beta:`. A bad stable hash fails the document even with a good beta beside it.
  const Case cases[] = {
      {"[]", "latest.json names no release"},
      {"\"1.0\"", "latest.json names no release"},
      {doc("5"), "latest.json names no release"},
      {doc("\"1.0\"", ",\"beta\":{\"version\":\"2\"}"), "latest.json: missing field `url`"},
      {doc("\"1.0\"", ",\"beta\":\"2.0\""), "latest.json: invalid type: string \"2.0\", expected struct Latest"},
      {doc("\"1.0\"", ",\"beta\":[1]"), "latest.json: invalid type: integer `1`, expected a string"},
      {"{\"beta\":{\"version\":\"2\"}}", "latest.json beta: missing field `url`"},
      {"{\"version\":\"1.0\",\"url\":\"https://x\",\"sha256\":\"short\",\"beta\":" + kBeta + "}",
       "latest.json has no valid sha256"},
      {"{\"beta\":{\"version\":\"2\",\"url\":\"gopher://x\",\"sha256\":\"" + kSha + "\"}}",
       "latest.json url is not http(s)"},
      {"{\"version\":5,\"beta\":{\"version\":\"2\",\"url\":\"http://x.test/b.zip\",\"sha256\":\"" + kSha + "\"}}",
       "latest.json url is not https"},
  };
  for (const Case& c : cases) {
    auto r = read_release_json(json::parse(c.document));
    ASSERT_FALSE(r.ok()) << c.document;
    EXPECT_EQ(r.error(), c.error) << c.document;
  }
}

TEST(ChooseRelease, ChannelRules) {
  struct Case {
    std::optional<std::string> stable;
    std::optional<std::string> beta;
    bool beta_on;
    std::string expected;  // the chosen version, or the reason text
    bool is_beta;
  };
  const std::string nothing = "No release is out yet.";
  const std::string only_beta = "Only a beta build is out so far. Turn on Beta to get it.";
  // The beta wins only if Beta is on and it is newer: at 1.2.0 on both sides the stable stays, and
  // 1.3.0 beats 1.3.0-rc.2. A prerelease in the stable place does not count as stable, so
  // 1.3.0-rc.1 alone gives no release.
  const Case cases[] = {
      {"1.2.0", "1.2.0", true, "1.2.0", false},
      {"1.2.0", "1.3.0-beta.1", true, "1.3.0-beta.1", true},
      {"1.3.0", "1.3.0-rc.2", true, "1.3.0", false},
      {"1.2.0", "1.3.0-beta.1", false, "1.2.0", false},
      {"1.3.0-rc.1", std::nullopt, true, nothing, false},
      {"1.3.0-rc.1", std::nullopt, false, nothing, false},
      {"1.3.0-rc.1", "1.3.0-rc.1", true, "1.3.0-rc.1", true},
      {std::nullopt, "1.0-beta", false, only_beta, false},
      {std::nullopt, "1.0-beta", true, "1.0-beta", true},
      {"1.0-beta.2", "1.0-beta.1", false, only_beta, false},
      {std::nullopt, std::nullopt, true, nothing, false},
      {std::nullopt, std::nullopt, false, nothing, false},
  };
  for (const Case& c : cases) {
    std::optional<Latest> stable, beta;
    if (c.stable) stable = release(*c.stable);
    if (c.beta) beta = release(*c.beta);
    // Newer than any version in the table, so it would show if the choice looked at nested betas.
    // It must also be gone from the chosen release.
    if (stable) stable->beta = std::make_shared<const Latest>(release("9.9"));
    auto chosen = choose_release(stable, beta, c.beta_on);
    const std::string label = c.stable.value_or("-") + "/" + c.beta.value_or("-") + (c.beta_on ? " on" : " off");
    if (chosen.ok()) {
      EXPECT_EQ(chosen->release.version, c.expected) << label;
      EXPECT_EQ(chosen->is_beta, c.is_beta) << label;
      EXPECT_FALSE(chosen->release.beta) << label;
    } else {
      EXPECT_EQ(chosen.error(), c.expected) << label;
    }
  }

  // A beta that fails the release check plays no part, even with Beta on.
  auto bad_beta = choose_release(release("1.0"), release("2.0-beta", "nope"), true);
  ASSERT_TRUE(bad_beta.ok());
  EXPECT_EQ(bad_beta->release.version, "1.0");
  EXPECT_FALSE(bad_beta->is_beta);
}

}  // namespace
}  // namespace km
