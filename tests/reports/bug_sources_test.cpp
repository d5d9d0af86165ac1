/*
 * Checks how a mod in the catalog leads to the Lua file and variable that hold its bugs, and how
 * the ids of reports already sent are collected. A mod gives a BugSource, whose optional ledger
 * string is turned into a path from HOME or APPDATA; the ids found there are joined with those of
 * the application's own record. Most tests walk a table of cases and print the row that failed.
 * The tests that read files work in a TempDir, and where a "~/" ledger is read HOME must point at
 * that folder first, because the path is resolved at the call.
 */
#include "reports/bug_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

using testing::write_text;

// Leaving out bugs stands for a catalog entry without a source of its own, so bug_source_for has
// to derive one from the toc or the folders.
CatalogMod mod_with(std::string id, std::optional<std::string> toc, std::vector<std::string> folders,
                    std::optional<BugSource> bugs = std::nullopt) {
  CatalogMod mod{.id = test_mod_id(std::move(id))};
  mod.toc = std::move(toc);
  mod.folders = std::move(folders);
  mod.bugs = std::move(bugs);
  return mod;
}

// A source given by the catalog is returned whole, with nothing filled in. Otherwise one name, the
// toc or else the first folder, makes both parts: "KelvorsA" gives "KelvorsA.lua" and
// "KelvorsABugs". With neither name there is no source.
TEST(BugSources, DefaultSourceComesFromTheTocThenTheFirstFolderAndOnlyQuorralHasADefaultLedger) {
  struct Case {
    const char* what;
    CatalogMod mod;
    std::optional<BugSource> expected;
  };
  // These names differ from what the toc "KelvorsMain" would derive, so the unchanged case cannot
  // pass by derivation.
  const BugSource given{"Given.lua", "GivenVar", "~/given/ledger.json"};
  const std::vector<Case> cases = {
      {"toc first", mod_with("m", "KelvorsMain", {"KelvorsOther"}),
       BugSource{"KelvorsMain.lua", "KelvorsMainBugs", {}}},
      {"first folder", mod_with("m", {}, {"KelvorsA", "KelvorsB"}), BugSource{"KelvorsA.lua", "KelvorsABugs", {}}},
      {"neither", mod_with("m", {}, {}), std::nullopt},
      {"catalog source unchanged", mod_with("m", "KelvorsMain", {}, given), given},
      {"quorral default ledger", mod_with("quorral", "KelvorsQuorral", {}),
       BugSource{"KelvorsQuorral.lua", "KelvorsQuorralBugs", "~/.kelvors-quorral/bugs-sent.json"}},
      {"quorral with its own source keeps that record's ledger",
       mod_with("quorral", "KelvorsQuorral", {}, BugSource{"Q.lua", "QBugs", {}}), BugSource{"Q.lua", "QBugs", {}}},
      {"the id must be exactly quorral", mod_with("Quorral", "KelvorsQuorral", {}),
       BugSource{"KelvorsQuorral.lua", "KelvorsQuorralBugs", {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(bug_source_for(c.mod), c.expected) << c.what;
}

// File and variable must both be non-empty and keep to ASCII letters, digits, "-", "_" and single
// dots. The file must also end in a lower-case ".lua". Two dots in a row are refused even where
// the ending fits, as in "x..lua".
TEST(BugSources, OnlyPlainNamesEndingInLuaAreSafe) {
  struct Case {
    std::string file, var;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"KelvorsQuorral.lua", "KelvorsQuorralBugs", true},
      {"Kelvors-Map_2.lua", "Map_Bugs-2", true},
      {"../x.lua", "XBugs", false},
      {"a/b.lua", "XBugs", false},
      {"a b.lua", "XBugs", false},
      {"\xC3\xA9.lua", "XBugs", false},
      {"x..lua", "XBugs", false},
      {"x.txt", "XBugs", false},
      {"x.LUA", "XBugs", false},
      {"", "XBugs", false},
      {"x.lua", "", false},
      {"x.lua", "a..b", false},
      {"x.lua", "a b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bug_source_is_safe(BugSource{c.file, c.var, {}}), c.safe) << c.file << " / " << c.var;
  }
}

// The prefix "~/" or "%APPDATA%/" is replaced by the variable's value, and what follows must be a
// relative path ending in ".json". An empty, "." or ".." segment is refused by its form, wherever
// it would lead: "~/a/./sent.json" stays under home and still gives nothing.
TEST(BugSources, LedgerPathsArePlainRelativeJsonPathsUnderHomeOrAppData) {
  ScopedEnv home("HOME", "/home/player");
  ScopedEnv appdata("APPDATA", "/appdata");
  struct Case {
    std::string ledger;
    std::optional<fs::path> expected;
  };
  // The row with the NUL gives its length, 14, because a string built from the bare literal would
  // stop at "~/secret" and be refused for its ending instead.
  const std::vector<Case> cases = {
      {"~/.kelvors-quorral/bugs-sent.json", fs::path("/home/player/.kelvors-quorral/bugs-sent.json")},
      {"%APPDATA%/Quorral/sent.json", fs::path("/appdata/Quorral/sent.json")},
      {"~/../other/sent.json", std::nullopt},
      {"~/a/../../sent.json", std::nullopt},
      {"~/a/./sent.json", std::nullopt},
      {"~//etc/sent.json", std::nullopt},
      {"~/a//sent.json", std::nullopt},
      {"~/sent.txt", std::nullopt},
      {"~/sent.json/", std::nullopt},
      {"~/", std::nullopt},
      {std::string("~/secret\0.json", 14), std::nullopt},
      {"/home/player/sent.json", std::nullopt},
      {"sent.json", std::nullopt},
      {"~player/sent.json", std::nullopt},
      {"%APPDATA%\\sent.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ledger_path(c.ledger), c.expected) << c.ledger;

  // Without HOME the "~/" form has no base and gives nothing, while "%APPDATA%/" still resolves.
  // It also shows that the environment is read at each call, not kept from the first.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(ledger_path("~/.kelvors-quorral/bugs-sent.json"), std::nullopt);
  EXPECT_EQ(ledger_path("%APPDATA%/Quorral/sent.json"), fs::path("/appdata/Quorral/sent.json"));
}

// This reader is lenient about the list's members: 5 and null are skipped and the second "a"
// collapses in the set. A wrong shape, text after the object, an empty file or a missing one gives
// an empty set, not an error.
TEST(BugSources, LedgerIdsAreTheStringsOfItsSentList) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  const fs::path ledger = tmp.path() / "q" / "sent.json";
  struct Case {
    std::optional<std::string> contents;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"sent":["a",5,"b",null,"a"],"other":1})", {"a", "b"}},
      {R"({"sent":"a"})", {}},
      {R"({"other":["a"]})", {}},
      {R"(["a"])", {}},
      {R"({"sent":["a"]} x)", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Each row starts without the file, or the row with no contents would read what the row before
    // it wrote.
    fs::remove(ledger, ec);
    if (c.contents) write_text(ledger, *c.contents);
    EXPECT_EQ(ledger_sent_ids("~/q/sent.json"), c.expected) << c.contents.value_or("(missing)");
  }
  // The ledger exists where this path leads, so the empty result can come only from the refused
  // ".." and not from a missing file.
  write_text(ledger, R"({"sent":["a"]})");
  EXPECT_EQ(ledger_sent_ids("~/q/../q/sent.json"), std::set<std::string>{});
}

// Stricter than the ledger: one member that is not a string voids the whole list, so ["a",5] gives
// nothing where the ledger reader would keep "a". A repeated "ids" key voids it too, which has to
// be noticed while parsing, since a parsed object holds one value per key. Unknown keys beside
// "ids" are allowed.
TEST(BugSources, SentFileIdsOnlyFromAnObjectWithOneListOfStrings) {
  TempDir tmp;
  const fs::path file = tmp.path() / "bugs-sent.json";
  struct Case {
    std::optional<std::string> contents;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"{\n  \"ids\": [\n    \"b\",\n    \"a\",\n    \"b\"\n  ]\n}\n", {"a", "b"}},
      {R"({"version":2,"ids":["a"],"extra":{"x":[1]}})", {"a"}},
      {R"({"ids":[]})", {}},
      {std::nullopt, {}},
      {"", {}},
      {"not json", {}},
      {"7", {}},
      {R"([["a"]])", {}},
      {R"({"ids":["a",5]})", {}},
      {R"({"ids":["a"],"ids":["b"]})", {}},
      {R"({"ids":null})", {}},
      {R"({"ids":"a"})", {}},
      {R"({"other":["a"]})", {}},
      {R"({"ids":["a"]} {})", {}},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(file, ec);
    if (c.contents) write_text(file, *c.contents);
    EXPECT_EQ(read_sent_file(file), c.expected) << c.contents.value_or("(missing)");
  }
}

// The result is the union of two files with different keys, "ids" in the data folder's record and
// "sent" in the ledger. Either may be absent without hiding the other's ids.
TEST(BugSources, SentIdsJoinTheApplicationRecordAndTheSourceLedger) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  write_text(tmp.path() / "data" / "bugs-sent.json", R"({"ids":["app-sent-1"]})");
  write_text(tmp.path() / "ledger.json", R"({"sent":["ledger-sent-1"]})");
  const fs::path data = tmp.path() / "data";
  EXPECT_EQ(sent_report_ids(data, BugSource{"x.lua", "X", "~/ledger.json"}),
            (std::set<std::string>{"app-sent-1", "ledger-sent-1"}));
  EXPECT_EQ(sent_report_ids(data, BugSource{"x.lua", "X", std::nullopt}), std::set<std::string>{"app-sent-1"});
  EXPECT_EQ(sent_report_ids(tmp.path() / "nowhere", BugSource{"x.lua", "X", "~/ledger.json"}),
            std::set<std::string>{"ledger-sent-1"});
}

TEST(BugSources, SavedVariablesFilesOfEveryAccountInByteOrder) {
  TempDir tmp;
  const fs::path flavor = tmp.path() / "_classic_beta_";
  EXPECT_TRUE(saved_variables_files(flavor, "Q.lua").empty());  // no WTF/Account at all

  const fs::path accounts = flavor / "WTF" / "Account";
  // The accounts are created out of order, so the expected order has to come from sorting. "ALPHA"
  // precedes "alpha" because upper-case letters have the lower byte values.
  write_text(accounts / "beta" / "SavedVariables" / "Q.lua", "b");
  write_text(accounts / "ALPHA" / "SavedVariables" / "Q.lua", "A");
  write_text(accounts / "Gamma" / "SavedVariables" / "Other.lua", "none");  // lacks the file
  fs::create_directories(accounts / "delta" / "SavedVariables" / "Q.lua");  // a folder, not a file
  // A plain file where an account folder is expected must be passed over without ending the scan.
  write_text(accounts / "SavedVariables", "a file among the accounts");
  write_text(tmp.path() / "elsewhere.lua", "linked");
  // "ALPHA" and "alpha" are two accounts only on a case-sensitive file system, which this test
  // needs.
  fs::create_directories(accounts / "alpha" / "SavedVariables");
  fs::create_symlink(tmp.path() / "elsewhere.lua", accounts / "alpha" / "SavedVariables" / "Q.lua");
  fs::create_directories(accounts / "zeta" / "SavedVariables");
  // Links are followed: the one to an existing file counts as a file, while this one has no target
  // and is left out.
  fs::create_symlink(tmp.path() / "missing.lua", accounts / "zeta" / "SavedVariables" / "Q.lua");

  EXPECT_EQ(saved_variables_files(flavor, "Q.lua"),
            (std::vector<fs::path>{accounts / "ALPHA" / "SavedVariables" / "Q.lua",
                                   accounts / "alpha" / "SavedVariables" / "Q.lua",
                                   accounts / "beta" / "SavedVariables" / "Q.lua"}));
}

}  // namespace
}  // namespace km
