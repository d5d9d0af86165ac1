// The catalog's rows as the application builds them: through the add-on code's view of AddOns and
// the backups, read the way the add-on operations write them.
#include <gtest/gtest.h>

#include <set>

#include "addons/addon_installed_state.h"
#include "catalog/catalog.h"
#include "catalog/catalog_fixtures.h"
#include "catalog/catalog_rows.h"
#include "catalog/record_tree_writers.h"
#include "core/files.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::change_release;
using km::testing::mod_json;
using km::testing::release_doc;

class CatalogLoad : public km::testing::CatalogLoadFixture {
 protected:
  CatalogLoad() : CatalogLoadFixture(addon_installed_state()) {}
};

// Builds rows straight from given check results, so no release has to be served; AddOns and the
// backups are still read from disk.
class CatalogRows : public km::testing::CatalogRowsFixture {
 protected:
  CatalogRows() : CatalogRowsFixture(addon_installed_state()) {}
};

// The page's command writes each row into its text as the row is built, never holding them all:
// its text is the reply load_catalog gives, written out, online and offline, and a failure is the
// same failure.
TEST_F(CatalogLoad, TheCommandsTextIsTheLoadsReplyWrittenOut) {
  const fs::path game = dir_.path() / "game";
  fs::create_directories(game / "Interface" / "AddOns" / "a");
  fs::create_directories(game / "Interface" / "AddOns" / "a_Options");
  ASSERT_TRUE(write_file(game / "Interface" / "AddOns" / "a" / "a.toc", "## Version: 1.0.0\n").ok());
  // Mod b has only a backup left by an uninstall: its folder, and beside it the meta.json that
  // gives the version and the uninstalled mark.
  fs::create_directories(state_.data_dir / "backups" / "b" / "b");
  ASSERT_TRUE(write_file(state_.data_dir / "backups" / "b" / "meta.json",
                         R"({"version":"0.9.0","folders":["b"],"uninstalled":true})")
                  .ok());
  {
    std::lock_guard lock(state_.settings_mutex);
    state_.settings.game_dir = game.string();
    // Puts one of a's two optional parts in each state: a_Options is on and has its folder,
    // a_Extra is off and has none.
    state_.settings.optional_off["a"] = {"a_Extra"};
  }
  const std::string parts = R"(,"optional":[{"folder":"a_Options","name":"Options"},{"folder":"a_Extra","name":""}])";
  server_.serve("/a.json", release_doc("1.2.0", parts));
  server_.serve("/b.json", release_doc("2.0.0-beta.1"));
  // Four entries that end differently: a and b have release documents, bad.id reuses a's document
  // under an id with a dot, and gone points at an address that is not served. Three become rows
  // and one is skipped. The escaped text in coming_soon checks that both ways of writing treat
  // such characters alike.
  serve_catalog({mod_json("a", server_.url("/a.json")), mod_json("b", server_.url("/b.json")),
                 mod_json("bad.id", server_.url("/a.json")), mod_json("gone", server_.url("/gone.json"))},
                R"(,"coming_soon":{"title":"Soon","icon":"https://i.test/x.png","text":"caf\u00e9 \"x\""})");

  const auto command_text = [this]() -> Result<std::string> {
    KM_ASSIGN(CommandValue value, load_catalog_command(state_, catalog_, json::object()));
    // std::get throws if the command answers with anything but ready-made text, so this also pins
    // the kind of reply.
    return std::get<JsonText>(std::move(value)).text;
  };
  auto online_text = command_text();
  ASSERT_TRUE(online_text.ok()) << online_text.error();
  auto online = load_catalog(state_, catalog_);
  ASSERT_TRUE(online.ok()) << online.error();
  // The command and the load each run in full, one after the other, so the texts match only if a
  // repeated load gives the same rows.
  EXPECT_EQ(*online_text, catalog_reply_to_text(*online));
  ASSERT_EQ(online->mods.size(), 3u);
  EXPECT_EQ(online->mods[0].installed_version, "1.0.0");
  EXPECT_TRUE(online->mods[0].update_available);
  // The two flags are on and present. An empty name falls back to the folder, so a_Extra is shown
  // under its own folder name.
  EXPECT_EQ(online->mods[0].optional,
            (std::vector<OptionalPartRow>{{"a_Options", "Options", true, true}, {"a_Extra", "a_Extra", false, false}}));
  EXPECT_EQ(online->mods[1].backup_version, "0.9.0");
  EXPECT_TRUE(online->mods[1].backup_is_uninstall);
  EXPECT_EQ(online->skipped.size(), 1u);
  EXPECT_TRUE(online->coming_soon);

  // From here on only the cached copy left by the loads above can answer, and the reply must say
  // that it is offline.
  server_.stop();
  auto offline_text = command_text();
  ASSERT_TRUE(offline_text.ok()) << offline_text.error();
  auto offline = load_catalog(state_, catalog_);
  ASSERT_TRUE(offline.ok()) << offline.error();
  ASSERT_TRUE(offline->offline);
  EXPECT_EQ(*offline_text, catalog_reply_to_text(*offline));

  // Valid JSON but no catalog, with the server still stopped, so neither source is left and both
  // ways must report the same error.
  ASSERT_TRUE(write_file(state_.data_dir / "catalog-cache.json", "{}").ok());
  auto failed = command_text();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), load_catalog(state_, catalog_).error());
}

TEST_F(CatalogRows, InstalledStateUpdatesAndChannels) {
  // The ids name the cases. The installed versions are set against the releases in the results
  // below, and expected lists the outcomes in the same order.
  use_game_folder(true);
  install("upd", "1.2.0");
  install("newer", "1.3.0");
  install("same", "v1.3.0");
  install("beta", "2.0.0-beta.1");
  install("failed", "1.0");
  backup("upd", "1.1.0", true);

  auto reply = build_catalog_rows(
      state_, catalog_,
      {result("upd", "1.3.0", "1.3.0", std::nullopt), result("newer", "1.2.0", "1.2.0", std::nullopt),
       result("same", "1.3.0", "1.3.0", std::nullopt),
       result("beta", "2.0.0-beta.2", "1.9.0", std::nullopt, Channel::Beta),
       result("failed", std::nullopt, std::nullopt, std::nullopt), result("absent", "1.0", "1.0", std::nullopt)},
      {"skipped text"}, std::nullopt);
  ASSERT_EQ(reply.mods.size(), 6u);
  struct Expect {
    std::optional<std::string> installed;
    bool update;
    bool newer;
    std::optional<Channel> channel;
  };
  // For newer, 1.3.0 is above the stable 1.2.0, so it counts as a beta and offers no update. For
  // same, the leading v is ignored in the comparison but kept in the version shown. For beta,
  // 2.0.0-beta.1 is below the offered 2.0.0-beta.2. Without a release, failed shows its version
  // but no channel.
  const Expect expected[] = {
      {"1.2.0", true, false, Channel::Stable},   {"1.3.0", false, true, Channel::Beta},
      {"v1.3.0", false, false, Channel::Stable}, {"2.0.0-beta.1", true, false, Channel::Beta},
      {"1.0", false, false, std::nullopt},       {std::nullopt, false, false, std::nullopt},
  };
  for (size_t i = 0; i < 6; ++i) {
    const CatalogRow& row = reply.mods[i];
    EXPECT_EQ(row.installed_version, expected[i].installed) << row.id;
    EXPECT_EQ(row.update_available, expected[i].update) << row.id;
    EXPECT_EQ(row.installed_newer, expected[i].newer) << row.id;
    EXPECT_EQ(row.installed_channel, expected[i].channel) << row.id;
  }
  EXPECT_EQ(reply.mods[0].backup_version, "1.1.0");
  EXPECT_TRUE(reply.mods[0].backup_is_uninstall);
  EXPECT_FALSE(reply.mods[1].backup_version);
  EXPECT_EQ(reply.mods[4].latest_error, "fetch failed");
  EXPECT_EQ(reply.skipped, (std::vector<std::string>{"skipped text"}));
  EXPECT_TRUE(find_catalog_mod(catalog_, "failed").ok());  // every result becomes an entry
}

TEST_F(CatalogRows, NoGameFolderLeavesEveryInstalledAndBackupFieldEmpty) {
  // The files exist in both passes below; only the game folder setting changes, so any difference
  // between the rows comes from that setting alone.
  install("m", "1.0");
  backup("m", "0.9", true);
  CheckedMod with_parts = result("m", "2.0", "2.0", std::nullopt);
  // The optional part is the mod's own installed folder, so its presence depends only on whether
  // AddOns is looked at.
  change_release(with_parts, [](Latest& release) { release.optional = {{"m", "Main"}}; });
  for (bool game_folder : {false, true}) {
    use_game_folder(game_folder);
    auto reply = build_catalog_rows(state_, catalog_, {with_parts}, {}, std::nullopt);
    const CatalogRow& row = reply.mods[0];
    EXPECT_EQ(row.installed_version.has_value(), game_folder);
    EXPECT_EQ(row.installed_channel.has_value(), game_folder);
    EXPECT_EQ(row.update_available, game_folder);
    // False in both passes, since 1.0 is older than 2.0 even when it is seen.
    EXPECT_FALSE(row.installed_newer);
    // Backups lie in the data folder and could be read without a game, yet they are shown only
    // when a game folder is set.
    EXPECT_EQ(row.backup_version.has_value(), game_folder);
    EXPECT_EQ(row.backup_is_uninstall, game_folder);
    ASSERT_EQ(row.optional.size(), 1u);
    EXPECT_EQ(row.optional[0].present, game_folder);
  }
}

TEST_F(CatalogRows, OptionalPartsNamesSwitchesAndPresence) {
  use_game_folder(true);
  fs::create_directories(addons() / "Sounds");
  {
    std::lock_guard lock(state_.settings_mutex);
    // NotListed is switched off in the settings but is no part of the release, so it must not give
    // a row.
    state_.settings.optional_off["m"] = {"Sounds", "NotListed"};
  }
  CheckedMod checked = result("m", "1.0", "1.0", std::nullopt);
  change_release(checked, [](Latest& release) {
    // Covers an empty name, a real one, and a folder that is really a path. The last keeps its row
    // exactly as written but does not count as present.
    release.optional = {{"Sounds", ""}, {"Voices", "Voice pack"}, {"../Sounds", ""}};
    release.companion = Companion{};
  });
  auto reply = build_catalog_rows(state_, catalog_, {checked}, {}, std::nullopt);
  const CatalogRow& row = reply.mods[0];
  // Sounds is off yet present: the switch comes from the settings and the presence from the disk,
  // and neither is derived from the other.
  EXPECT_EQ(row.optional, (std::vector<OptionalPartRow>{{"Sounds", "Sounds", false, true},
                                                        {"Voices", "Voice pack", true, false},
                                                        {"../Sounds", "../Sounds", true, false}}));
  EXPECT_TRUE(row.has_companion);
  EXPECT_EQ(
      catalog_row_to_json(row)["optional"].dump(),
      R"([["Sounds","Sounds",false,true],["Voices","Voice pack",true,false],["../Sounds","../Sounds",true,false]])");
}

// Links to folders count as folders, anything else does not; the same holds when AddOns and the
// backups folder can be searched but not listed (which only an unprivileged run shows).
TEST_F(CatalogRows, LinksFilesAndFoldersThatCannotBeListed) {
  use_game_folder(true);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "Linked");
  ASSERT_TRUE(write_file(elsewhere / "Linked" / "Linked.toc", "## Version: 3.0\n").ok());
  fs::create_directory_symlink(elsewhere / "Linked", addons() / "Linked");
  // A plain file whose text looks like a .toc: it must not pass for an installed mod, because only
  // folders count.
  ASSERT_TRUE(write_file(addons() / "Filed", "## Version: 1.0\n").ok());
  fs::create_directory_symlink(elsewhere / "gone", addons() / "Dangling");
  install("Plain", "2.0");
  fs::create_directories(addons() / "PartDir");
  fs::create_directory_symlink(elsewhere / "Linked", addons() / "PartLink");
  ASSERT_TRUE(write_file(addons() / "PartFile", "").ok());
  fs::create_directory_symlink(elsewhere / "gone", addons() / "PartGone");
  backup("Plain", "1.5", false);

  std::vector<CheckedMod> results;
  for (const char* id : {"Linked", "Filed", "Dangling", "Plain", "Absent"})
    results.push_back(result(id, "9.0", "9.0", std::nullopt));
  change_release(results[3], [](Latest& release) {
    // The results are in the order of the ids above, so index 3 is Plain. The lower-case partdir
    // checks that a part is matched in its exact letter case, unlike the AddOns folder itself.
    release.optional = {{"PartDir", ""}, {"PartLink", ""}, {"PartFile", ""}, {"PartGone", ""}, {"partdir", ""}};
  });

  for (const bool listable : {true, false}) {
    // Search permission without read permission lets a known name be opened but makes listing the
    // folder fail, so the rows must also come out right when each name has to be looked up by
    // itself.
    const auto mode = listable ? fs::perms::owner_all : fs::perms::owner_exec | fs::perms::owner_write;
    fs::permissions(addons(), mode);
    fs::permissions(state_.data_dir / "backups", mode);
    auto reply = build_catalog_rows(state_, catalog_, results, {}, std::nullopt);
    // Restored before any assertion, as a failed ASSERT would leave the test with folders that can
    // no longer be listed, not even to clean them up.
    fs::permissions(addons(), fs::perms::owner_all);
    fs::permissions(state_.data_dir / "backups", fs::perms::owner_all);
    ASSERT_EQ(reply.mods.size(), 5u);
    const std::optional<std::string> installed[] = {"3.0", std::nullopt, std::nullopt, "2.0", std::nullopt};
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(reply.mods[i].installed_version, installed[i]) << reply.mods[i].id << listable;
    std::vector<bool> present;
    for (const OptionalPartRow& part : reply.mods[3].optional) present.push_back(part.present);
    // In the order of the parts: the folder and the link to a folder are present; the file, the
    // dangling link and the name in other letters are not.
    EXPECT_EQ(present, (std::vector<bool>{true, true, false, false, false})) << listable;
    EXPECT_EQ(reply.mods[3].backup_version, "1.5") << listable;
    EXPECT_FALSE(reply.mods[0].backup_version) << listable;
  }
}

// A long list is read by several threads: every mod's state lands in its own row, at the edges
// of each thread's share too.
TEST_F(CatalogRows, ALongListGetsEachModsOwnInstalledStateAndBackup) {
  use_game_folder(true);
  std::vector<CheckedMod> results;
  for (int i = 0; i < 1001; ++i) results.push_back(result("m" + std::to_string(i), "9.0", "9.0", std::nullopt));
  // The marked mods sit at both ends of the list and around its quarters, near 250, 500 and 750,
  // where neighbouring shares would meet in a four-way split.
  const std::set<int> installed = {0, 249, 250, 251, 500, 501, 750, 999, 1000};
  // Overlaps the installed set only in part: 250 and 1000 have both, 1 and 752 only a backup. A
  // mix-up between the two lookups would therefore show.
  const std::set<int> backed_up = {1, 250, 752, 1000};
  // Each version carries its mod's number, so m250 is installed as 1.250 with a backup of 0.250,
  // and a value that landed in the wrong row cannot match.
  for (int i : installed) install("m" + std::to_string(i), "1." + std::to_string(i));
  for (int i : backed_up) backup("m" + std::to_string(i), "0." + std::to_string(i), false);
  auto reply = build_catalog_rows(state_, catalog_, results, {}, std::nullopt);
  ASSERT_EQ(reply.mods.size(), 1001u);
  for (int i = 0; i < 1001; ++i) {
    const CatalogRow& row = reply.mods[i];
    // Stops at the first row out of place, because the later comparisons take row i to be mod i.
    ASSERT_EQ(row.id, "m" + std::to_string(i));
    EXPECT_EQ(row.installed_version,
              installed.contains(i) ? std::optional<std::string>("1." + std::to_string(i)) : std::nullopt)
        << i;
    EXPECT_EQ(row.backup_version,
              backed_up.contains(i) ? std::optional<std::string>("0." + std::to_string(i)) : std::nullopt)
        << i;
  }
}

TEST_F(CatalogRows, AGameFolderWithoutAddOnsStillShowsTheBackups) {
  use_game_folder(true);
  // The game folder is still set, only AddOns is gone. Installed versions and parts then read as
  // missing, which must not be taken for a failure or hide the backups kept in the data folder.
  fs::remove_all(addons());
  backup("m", "0.9", true);
  CheckedMod checked = result("m", "1.0", "1.0", std::nullopt);
  change_release(checked, [](Latest& release) { release.optional = {{"m", ""}}; });
  auto reply = build_catalog_rows(state_, catalog_, {checked}, {}, std::nullopt);
  EXPECT_FALSE(reply.mods[0].installed_version);
  EXPECT_FALSE(reply.mods[0].optional[0].present);
  EXPECT_EQ(reply.mods[0].backup_version, "0.9");
  EXPECT_TRUE(reply.mods[0].backup_is_uninstall);
}

}  // namespace
}  // namespace km
