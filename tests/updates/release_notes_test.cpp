/*
 * Runs the "what's new" commands for a mod and for the application, and the reader of one
 * changelog entry, against history documents served by a local fake server. A mod test serves a
 * document, loads a catalog entry whose release points at its address, records an installed
 * version where it needs one, and compares the command's answer or error text. An application test
 * needs only the served document and the update base in the settings. The fixture shares one
 * state, catalog and server among the steps of a test, so each step starts from what the earlier
 * ones left.
 */
#include "updates/release_notes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
#include "core/app_state.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"
#include "support/test_files.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::TempDir;

using testing::write_text;

// The order of the list is kept, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> versions_of(const ordered_json& list) {
  std::vector<std::string> versions;
  for (const auto& entry : list) versions.push_back(entry.at("version").get<std::string>());
  return versions;
}

// AddOns as the add-on code reads it, which the application puts in the catalog's state: the
// version installed in each AddOns folder.
class InstalledVersions final : public InstalledState {
 public:
  std::filesystem::path backups_folder(const std::filesystem::path& data_dir) const override {
    return data_dir / "backups";
  }
  std::optional<std::string> installed_version(const std::filesystem::path& addons_dir,
                                               const CatalogMod&) const override {
    // The lookup is by folder alone: the mod asked for plays no part, and a folder without a
    // record means that nothing is installed there.
    const auto found = in_addons_dir.find(addons_dir);
    if (found == in_addons_dir.end()) return std::nullopt;
    return found->second;
  }
  std::optional<InstalledBackup> backup(const std::filesystem::path&, const ModId&) const override {
    return std::nullopt;
  }
  std::map<std::filesystem::path, std::string> in_addons_dir;
};

class ReleaseNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_up_test_state(state, tmp.path() / "data", {.http = true});
    mod.name = "Kelvors Foo";
    mod.folders = {"KelvorsFoo"};
  }

  // The loaded catalog holds the mod with this chosen release (none: no release offered).
  void load_mod(std::optional<Latest> latest) {
    std::lock_guard lock(catalog.entries_mutex);
    // The whole list is replaced, so a test can call this again to go on with another release, or
    // with none.
    catalog.entries = {CatalogEntry{mod, std::move(latest)}};
  }
  Latest release(const std::string& version, std::optional<std::string> history) {
    Latest latest;
    latest.version = version;
    latest.release_json = std::move(history);
    return latest;
  }
  // A game folder with the mod installed at `version`.
  void install(const std::string& version) {
    const fs::path game = tmp.path() / "game";
    write_text(game / "Interface/AddOns/KelvorsFoo/KelvorsFoo.toc", "## Version: " + version + "\n");
    // The version the commands see comes from this record, not from the .toc file written above.
    // Its key must equal the AddOns path asked for under the game folder. A later call overwrites
    // the version, so one test can step through several.
    installed->in_addons_dir[game / "Interface/AddOns"] = version;
    std::lock_guard lock(state.settings_mutex);
    state.settings.game_dir = game.string();
  }
  Result<ordered_json> whats_new_of(const std::string& id) {
    return whats_new_command(state, catalog, json{{"id", id}});
  }
  Result<ordered_json> app_whats_new_of(const std::string& offered) {
    return app_whats_new_command(state, json{{"offered", offered}});
  }
  void set_update_base(const std::string& base) {
    std::lock_guard lock(state.settings_mutex);
    state.settings.app_update_base = base;
  }

  TempDir tmp;
  AppState state;
  // Declared before the catalog, whose initializer uses it. Both hold the same object, so a
  // version recorded by install() after the set-up is visible to the commands.
  std::shared_ptr<InstalledVersions> installed = std::make_shared<InstalledVersions>();
  CatalogState catalog{installed};
  CatalogMod mod{.id = test_mod_id("kfoo")};
  FakeServer server;
};

// Out of order on purpose of the sorting checks, with versions on both sides of the range from
// 1.2.0 to 1.4.0. Entry 1.4.0 has its lists in a changelog object and 1.3.0 has them directly in
// the entry, so both forms are read in one answer.
constexpr const char* kShuffledHistory = R"({"history":[
  {"version":"1.1.0","new":["old"]},
  {"version":"1.4.0","date":"2026-03-01","changelog":{"new":["Maps"],"improved":["Speed"],"fixed":["Crash"]}},
  {"version":"1.2.0"},
  {"version":"1.5.0"},
  {"version":"1.3.0","new":["Bags"]}]})";

TEST_F(ReleaseNotesTest, WhatsNewAnswersTheVersionsTheUpdateBringsNewestFirst) {
  server.serve("/history.json", kShuffledHistory);
  load_mod(release("1.4.0", server.url("/history.json")));
  install("1.2.0");

  auto reply = whats_new_of("kfoo");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Installed 1.2.0 is excluded and offered 1.4.0 included, which leaves 1.4.0 and 1.3.0 of the
  // five entries. The text comparison also fixes the order of the keys, null for a missing date
  // and an empty array for a missing list.
  EXPECT_EQ(reply->dump(),
            R"([{"version":"1.4.0","date":"2026-03-01","new":["Maps"],"improved":["Speed"],"fixed":["Crash"]},)"
            R"({"version":"1.3.0","date":null,"new":["Bags"],"improved":[],"fixed":[]}])");

  // The history is asked for fresh, past any cache.
  ASSERT_EQ(server.log().size(), 1u);
  // The size assertion above ends the test when the log is empty, so this index is valid. Only the
  // start of the target is compared below, as the value after t= is not fixed.
  const testing::LoggedRequest request = server.log()[0];
  EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(request.target.starts_with("/history.json?t=")) << request.target;
}

TEST_F(ReleaseNotesTest, WhatsNewWithNothingInstalledAnswersOnlyTheOfferedVersion) {
  server.serve("/history.json", kShuffledHistory);
  load_mod(release("1.4.0", server.url("/history.json")));

  // No game folder chosen, then a game folder without the mod.
  EXPECT_EQ(versions_of(whats_new_of("kfoo").value()), std::vector<std::string>{"1.4.0"});
  fs::create_directories(tmp.path() / "game");
  state.settings.game_dir = (tmp.path() / "game").string();
  // Without an installed version there is no lower bound, yet the older 1.1.0, 1.2.0 and 1.3.0
  // stay out of the answer.
  EXPECT_EQ(versions_of(whats_new_of("kfoo").value()), std::vector<std::string>{"1.4.0"});
  // A game folder that was deleted counts as nothing installed too.
  state.settings.game_dir = (tmp.path() / "gone").string();
  EXPECT_EQ(versions_of(whats_new_of("kfoo").value()), std::vector<std::string>{"1.4.0"});
}

TEST_F(ReleaseNotesTest, WhatsNewReadsWhatItCanOfAHistory) {
  struct Case {
    const char* name;
    const char* document;
    std::string installed;
    std::vector<std::string> versions;
  };
  // Each case must succeed, and an unusable document gives an empty list, not an error. Unusable
  // entries are dropped one by one: of the number 140, the entry with only a date, the bare string
  // and the proper entry, just the last remains. With a leading v, v1.4.0 equals the offered
  // version and is listed as spelled, while V1.2.0 equals the installed one and is left out.
  const std::vector<Case> cases = {
      {"history not an array", R"({"history":{"version":"1.4.0"}})", "1.2.0", {}},
      {"document not an object", R"([{"version":"1.4.0"}])", "1.2.0", {}},
      {"no history", R"({"versions":[]})", "1.2.0", {}},
      {"numeric and missing versions left out",
       R"({"history":[{"version":140},{"date":"x"},"1.3.0",{"version":"1.3.0"}]})",
       "1.2.0",
       {"1.3.0"}},
      {"installed at the offered version", kShuffledHistory, "1.4.0", {}},
      {"installed past the offered version", kShuffledHistory, "1.5.0", {}},
      {"a leading v equals the version without it",
       R"({"history":[{"version":"v1.4.0"},{"version":"V1.2.0"}]})",
       "1.2.0",
       {"v1.4.0"}},
      {"one version twice keeps document order",
       R"({"history":[{"version":"1.3.0","new":["a"]},)"
       R"({"version":"1.4.0"},{"version":"1.3.0","new":["b"]}]})",
       "1.2.0",
       {"1.4.0", "1.3.0", "1.3.0"}},
  };
  // The offered version and the address stay the same for all cases; the loop changes only the
  // document behind the address and the installed version.
  load_mod(release("1.4.0", server.url("/history.json")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/history.json", c.document);
    install(c.installed);
    auto reply = whats_new_of("kfoo");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(versions_of(*reply), c.versions);
  }
  // The table compares version numbers only and cannot tell two 1.3.0 entries apart; their lists
  // "a" and "b" show here that document order is kept. The installed version is still 1.2.0 from
  // the last case, which keeps 1.3.0 in range.
  server.serve("/history.json", R"({"history":[{"version":"1.3.0","new":["a"]},{"version":"1.3.0","new":["b"]}]})");
  EXPECT_EQ(whats_new_of("kfoo")->dump(), R"([{"version":"1.3.0","date":null,"new":["a"],"improved":[],"fixed":[]},)"
                                          R"({"version":"1.3.0","date":null,"new":["b"],"improved":[],"fixed":[]}])");
}

TEST_F(ReleaseNotesTest, ChangelogEntryListsComeFromTheChangelogObjectOrTheEntry) {
  struct Case {
    const char* element;
    std::optional<ChangelogEntry> expected;
  };
  // A changelog object wins over lists in the entry itself, so "ignored" is not read. When
  // changelog is a text, the entry's own lists count: 5 and null are dropped from "new", and
  // "fixed", which is no array, becomes empty. A numeric date counts as missing, but without a
  // text version there is no entry at all.
  const std::vector<Case> cases = {
      {R"({"version":"1.0","date":"d","changelog":{"new":["n"],"fixed":["f"]},"new":["ignored"]})",
       ChangelogEntry{"1.0", "d", {"n"}, {}, {"f"}}},
      {R"({"version":"1.0","changelog":"text","new":[5,"n",null],"improved":["i"],"fixed":"f"})",
       ChangelogEntry{"1.0", std::nullopt, {"n"}, {"i"}, {}}},
      {R"({"version":"1.0","date":20260301})", ChangelogEntry{"1.0", std::nullopt, {}, {}, {}}},
      {R"({"version":null})", std::nullopt},
      {R"(["1.0"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(read_changelog_entry(json::parse(c.element)), c.expected);
  }
}

TEST_F(ReleaseNotesTest, WhatsNewFailures) {
  server.serve("/history.json", "{not json", 200);
  const std::string history = server.url("/history.json");
  const std::string missing = server.url("/missing.json");

  // Nothing is loaded yet, so the id is unknown. The steps below then each get one stage further:
  // a mod without a release, a release without a history, a history that is not served, and one
  // that is not JSON.
  EXPECT_EQ(whats_new_of("kfoo").error(), "kfoo is not in the catalog");
  load_mod(std::nullopt);
  EXPECT_EQ(whats_new_of("kfoo").error(), "There is no release to compare with.");
  load_mod(release("1.4.0", std::nullopt));
  EXPECT_EQ(whats_new_of("kfoo").error(), "This release has no history.");
  load_mod(release("1.4.0", missing));
  EXPECT_EQ(whats_new_of("kfoo").error(), missing + ": HTTP 404 Not Found");
  load_mod(release("1.4.0", history));
  // Column 2 is the "n" right after the opening brace, where a quoted name should begin.
  EXPECT_EQ(whats_new_of("kfoo").error(), history + ": Missing a name for object member at line 1 column 2");
  // The catalog holds kfoo by now, so this shows that the mod is looked up by its id.
  EXPECT_EQ(whats_new_of("kother").error(), "kother is not in the catalog");
}

// A plain array, unlike a mod's history object. The expected answers take 0.1.23 as the running
// version: it is excluded, 0.1.27 lies past the offered 0.1.26, and the unknown "extra" field of
// 0.1.25 does no harm.
constexpr const char* kAppHistory = R"([
  {"version":"0.1.22","date":"2026-01-02","notes":"Older"},
  {"version":"0.1.24","date":"2026-02-01","notes":"Faster lists"},
  {"version":"0.1.26","date":null,"notes":"Beta channel"},
  {"version":"0.1.27","notes":"Too new"},
  {"version":"0.1.25","extra":[1,2]},
  {"version":"0.1.23","notes":"Running"}])";

TEST_F(ReleaseNotesTest, AppWhatsNewAnswersTheVersionsAfterTheRunningOneUpToTheOffered) {
  server.serve("/app/history.json", kAppHistory);
  set_update_base(server.url("/app/"));

  auto reply = app_whats_new_of("0.1.26");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // A date given as null (0.1.26) and one left out (0.1.25) both come out as null, and so do
  // missing notes.
  EXPECT_EQ(reply->dump(), R"([{"version":"0.1.26","date":null,"notes":"Beta channel"},)"
                           R"({"version":"0.1.25","date":null,"notes":null},)"
                           R"({"version":"0.1.24","date":"2026-02-01","notes":"Faster lists"}])");
  ASSERT_EQ(server.log().size(), 1u);
  const testing::LoggedRequest request = server.log()[0];
  EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(request.target.starts_with("/app/history.json?t=")) << request.target;

  // Offering the running version or an older one leaves an empty range, which is a success with no
  // entries. These calls follow the log checks, which expect a single request.
  EXPECT_EQ(app_whats_new_of("0.1.23")->dump(), "[]");
  EXPECT_EQ(app_whats_new_of("0.1.20")->dump(), "[]");
}

TEST_F(ReleaseNotesTest, AppWhatsNewAddsTheSlashABaseLacks) {
  server.serve("/app/history.json", R"([{"version":"0.1.24"}])");
  set_update_base(server.url("/app"));
  // Joined without the slash, the address would end in /apphistory.json, which is not served.
  EXPECT_EQ(versions_of(app_whats_new_of("0.1.24").value()), std::vector<std::string>{"0.1.24"});
  EXPECT_EQ(server.count("/app/history.json"), 1u);
}

TEST_F(ReleaseNotesTest, AppWhatsNewRefusesTheWholeDocumentForOneBadEntry) {
  set_update_base(server.url("/app/"));
  const std::string url = server.url("/app/history.json");
  struct Case {
    const char* document;
    std::string error;
  };
  // Unlike a mod's history, where a bad entry is skipped, one bad entry here fails the whole
  // answer. The columns count from 1 and mark where reading stopped: in the first document the 5
  // is character 34, in the second the repeated key ends at 40, and in the third the object closes
  // at 22 without a version.
  const std::vector<Case> cases = {
      {R"([{"version":"0.1.24"},{"version":5}])", "invalid type: integer `5`, expected a string at line 1 column 34"},
      {R"([{"version":"0.1.24","notes":"a","notes":"b"}])", "duplicate field `notes` at line 1 column 40"},
      {R"([{"date":"2026-01-01"}])", "missing field `version` at line 1 column 22"},
      {R"([{"version":"0.1.24","date":7}])", "invalid type: integer `7`, expected a string at line 1 column 29"},
      {R"({"history":[]})", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    server.serve("/app/history.json", c.document);
    EXPECT_EQ(app_whats_new_of("0.1.26").error(), url + ": " + c.error);
  }
  // With an error status the message comes from the status, and the body "gone" does not appear in
  // it.
  server.serve("/app/history.json", "gone", 404, "text/plain");
  EXPECT_EQ(app_whats_new_of("0.1.26").error(), url + ": HTTP 404 Not Found");
}

}  // namespace
}  // namespace km
