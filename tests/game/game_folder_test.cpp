/*
 * Checks how a picked or stored game folder turns into the paths the app works with, and which
 * sentence the user gets when it cannot. A temporary install with three flavors and an AppState
 * are rebuilt for the fixture's tests. A folder reaches the state in two ways: through
 * set_game_dir_command, which inspects it and saves the settings file, or through a direct write
 * that skips both. The tests then read the outcome back from the in-memory settings, the file on
 * disk, require_game_dir and the JSON of game_info_reply. Tables carry the many folder layouts,
 * spellings and unreadable names.
 */
#include "game/game_folder.h"

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "game/game_commands.h"
#include "game/game_flavor.h"
#include "game/game_paths.h"
#include "game_test_support.h"
#include "support/test_app_state.h"

namespace km {
namespace {

using game_test::fill;
using game_test::make_dirs;
using game_test::TempDir;
using game_test::write_text;

// Starts with a comma because it is joined to a phrase that already names the flavor, with the
// version if known: "That folder has World of Warcraft (Retail)" + ", not VoD Ezuvove. ...".
constexpr std::string_view kRefusalTail =
    ", not VoD Ezuvove. Kelvor's mods are made for VoD Ezuvove. Pick its folder instead (usually World of "
    "Warcraft/_classic_beta_).";
// Starts with a space because it follows the path just as the user picked it, not the folder that
// path was resolved to.
constexpr std::string_view kNotAGameFolderTail =
    " does not look like a World of Warcraft folder. Pick the World of Warcraft folder or the _classic_beta_ folder "
    "inside it.";

class GameFolderTest : public ::testing::Test {
 protected:
  // The three flavors differ on purpose: one has an AddOns folder, one has product and version
  // data, and _retail_ is a bare folder. Tests below rely on what is absent as much as on what is
  // there.
  void SetUp() override {
    testing::set_up_test_state(state, tmp.path() / "data");

    // An install folder with the three usual flavors; the launcher's table confirms Classic Era.
    make_dirs(install / "_classic_beta_" / "Interface" / "AddOns");
    make_dirs(install / "_classic_era_");
    make_dirs(install / "_retail_");
    write_text(install / "_classic_era_" / ".flavor.info", "Flavor!STRING:0\nwow_classic_era\n");
    write_text(install / ".build.info",
               "Branch!STRING:0|Version!STRING:0|Product!STRING:0\nus|1.15.2.12345|wow_classic_era\n");
  }

  // Changes the in-memory setting without inspecting the folder or writing the file. That lets a
  // test hold values the command refuses, such as an empty string or a deleted path. The lock ends
  // with this function, so the caller is free to call code that locks the settings itself.
  void store_game_dir(std::optional<std::string> dir) {
    std::lock_guard lock(state.settings_mutex);
    state.settings.game_dir = std::move(dir);
  }

  // Reads the saved file instead of the state, to show what would survive a restart. The two texts
  // in brackets keep a missing or broken file apart from a good file with no game folder, which
  // gives nullopt.
  std::optional<std::string> settings_file_game_dir() {
    auto bytes = read_file_bytes(state.settings_dir / "settings.json");
    if (!bytes.ok()) return "(no settings file)";
    auto parsed = parse_settings(*bytes);
    return parsed.ok() ? parsed->game_dir : "(unreadable settings file)";
  }

  // Must stay above install, whose initializer calls tmp.path(): members are initialised in the
  // order they are declared.
  TempDir tmp;
  std::filesystem::path install = tmp.path() / "World of Warcraft";
  AppState state;
};

TEST_F(GameFolderTest, RequireGameDirSentences) {
  auto unset = require_game_dir(state);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error(), "Pick your game folder first.");

  const std::string gone = (tmp.path() / "deleted" / "_classic_beta_").string();
  store_game_dir(gone);
  auto missing = require_game_dir(state);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The game folder " + gone + " is not there any more. Pick it again.");

  // A plain file at the stored path counts as a missing folder, so existence alone is not enough.
  write_text(tmp.path() / "a-file", "");
  store_game_dir((tmp.path() / "a-file").string());
  EXPECT_EQ(require_game_dir(state).error(),
            "The game folder " + (tmp.path() / "a-file").string() + " is not there any more. Pick it again.");

  // An empty string is a stored value, unlike nullopt. It gets the "not there any more" sentence,
  // with two spaces where the path would stand, and not "Pick your game folder first."
  store_game_dir("");
  EXPECT_EQ(require_game_dir(state).error(), "The game folder  is not there any more. Pick it again.");
}

// The flavor folder has to exist, but Interface/AddOns inside it does not: SetUp makes _retail_
// empty, and the path is still worked out and returned.
TEST_F(GameFolderTest, RequireGameDirDoesNotNeedAddOns) {
  store_game_dir((install / "_retail_").string());
  auto paths = require_game_dir(state);
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->addons_dir, install / "_retail_" / "Interface" / "AddOns");
  EXPECT_EQ(paths->data_dir, state.data_dir);
}

// The AddOns folder is the one the game reads: `Interface` and `AddOns` in any ASCII case, so no
// second folder in other letters is made beside the player's. Each case lays out the flavor folder's
// entries (a trailing "/" makes a folder, "->" a link to a folder elsewhere, else a file) and gives
// the AddOns folder add-on work gets, relative to the flavor folder.
struct AddOnsCase {
  const char* name;
  std::vector<std::string> entries;
  const char* addons;
};

// The choice is made level by level: the exact name wins, else the first match by bytes. "Addons"
// comes before "addons" because 'A' is 0x41 and 'a' is 0x61. An exact Interface wins even when it
// is empty and another spelling holds an AddOns. The rows with several spellings need a file
// system that tells letter case apart; on one that folds case they would make a single folder.
const AddOnsCase kAddOnsCases[] = {
    {"exact_names", {"Interface/AddOns/"}, "Interface/AddOns"},
    {"addons_in_small_letters", {"Interface/Addons/"}, "Interface/Addons"},
    {"both_in_small_letters", {"interface/addons/"}, "interface/addons"},
    {"both_in_capitals", {"INTERFACE/ADDONS/"}, "INTERFACE/ADDONS"},
    {"several_take_the_exact_name",
     {"Interface/Addons/", "Interface/AddOns/", "Interface/addons/"},
     "Interface/AddOns"},
    {"several_without_the_exact_name_take_the_first_by_bytes",
     {"Interface/addons/", "Interface/Addons/"},
     "Interface/Addons"},
    {"interface_in_small_letters_without_addons", {"interface/"}, "interface/AddOns"},
    {"exact_interface_wins_over_another_with_addons", {"Interface/", "interface/AddOns/"}, "Interface/AddOns"},
    {"none_yet", {}, "Interface/AddOns"},
    {"a_file_is_no_folder", {"Interface/addons"}, "Interface/AddOns"},
    {"a_link_to_a_folder_counts", {"Interface/addons->"}, "Interface/addons"},
};

// The base is already a gtest Test, so the row comes in through WithParamInterface; TestWithParam
// would bring in a second Test base.
class AddOnsFolderTable : public GameFolderTest, public ::testing::WithParamInterface<AddOnsCase> {};

TEST_P(AddOnsFolderTable, IsTheOneTheGameHas) {
  const std::filesystem::path flavor = tmp.path() / "game" / "_classic_beta_";
  make_dirs(flavor);
  for (const std::string& entry : GetParam().entries) {
    if (entry.ends_with("/")) {
      make_dirs(flavor / entry);
    } else if (entry.ends_with("->")) {
      make_dirs(tmp.path() / "elsewhere");
      // create_directory_symlink does not make missing parents, so Interface has to exist before
      // the link is placed inside it. The last two characters, "->", are cut off to get the link's
      // own name.
      make_dirs((flavor / entry.substr(0, entry.size() - 2)).parent_path());
      std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", flavor / entry.substr(0, entry.size() - 2));
    } else {
      make_dirs((flavor / entry).parent_path());
      write_text(flavor / entry, "");
    }
  }
  store_game_dir(flavor.string());
  const std::filesystem::path expected = flavor / GetParam().addons;
  auto paths = require_game_dir(state);
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->addons_dir, expected);
  GameSearchPlaces nowhere;
  // The reply for the page has to name the same folder as require_game_dir, or the page would show
  // one AddOns folder while add-on work went to another.
  EXPECT_EQ(game_info_reply(state, nowhere, "https://127.0.0.1/catalog.json")["addons_dir"], expected.string());
  // The flavor folder given straight as a search root counts as one by its Interface, in any case.
  const std::filesystem::path root = tmp.path() / "root";
  make_dirs(root);
  // Takes the part of the first entry before its first slash, so "interface/addons/" makes
  // root/interface. The row without entries has no Interface to try and skips this part.
  if (!GetParam().entries.empty() && GetParam().entries.front().find('/') != std::string::npos) {
    make_dirs(root / GetParam().entries.front().substr(0, GetParam().entries.front().find('/')));
    // The root's own name has no underscores, so nothing but the Interface folder inside can make
    // it count as a flavor folder.
    EXPECT_EQ(flavor_dirs(root), std::vector<std::filesystem::path>{root});
  }
}

INSTANTIATE_TEST_SUITE_P(GameFolder, AddOnsFolderTable, ::testing::ValuesIn(kAddOnsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One pick and its outcome. A row with a stored path expects success, and its error text is then
// not looked at.
struct PickCase {
  const char* name;
  const char* picked;                 // "@" stands for the test's folder
  json force;                         // null, true or false; a missing key is tested separately
  std::optional<const char*> stored;  // none: refused with `error`
  // Holds just the start of the sentence; the test adds the tail that fits.
  const char* error = "";
};

// force lifts the refusal of another flavor but not of a folder that is missing. Climbing from
// AddOns goes by names: _retail_/Interface/AddOns is never made, yet the pick is stored as
// _retail_. In "@/Other", Classic Era (rank 3) comes before Retail (rank 5), so the refusal names
// Classic Era. A flavor the app does not know, such as _beta_, is stored without force.
const PickCase kPickCases[] = {
    {"addons_folder_gives_flavor_folder", "@/World of Warcraft/_classic_beta_/Interface/AddOns", nullptr,
     "@/World of Warcraft/_classic_beta_"},
    {"names_ignore_ascii_case", "@/World of Warcraft/_classic_beta_/interface/addons", nullptr,
     "@/World of Warcraft/_classic_beta_"},
    {"interface_folder_gives_its_parent", "@/World of Warcraft/_classic_beta_/Interface", false,
     "@/World of Warcraft/_classic_beta_"},
    {"trailing_separator_ignored", "@/World of Warcraft/_classic_beta_/Interface/AddOns/", nullptr,
     "@/World of Warcraft/_classic_beta_"},
    {"install_folder_gives_forever_flavor", "@/World of Warcraft", nullptr, "@/World of Warcraft/_classic_beta_"},
    {"flavor_folder_itself", "@/World of Warcraft/_classic_beta_", nullptr, "@/World of Warcraft/_classic_beta_"},
    {"other_flavor_refused_with_version", "@/World of Warcraft/_classic_era_", false, std::nullopt,
     "That folder has WoW Classic Era (version 1.15.2.12345)"},
    {"other_flavor_stored_with_force", "@/World of Warcraft/_classic_era_", true, "@/World of Warcraft/_classic_era_"},
    {"retail_refused_without_version", "@/World of Warcraft/_retail_", nullptr, std::nullopt,
     "That folder has World of Warcraft (Retail)"},
    {"retail_stored_with_force", "@/World of Warcraft/_retail_/Interface/AddOns", true, "@/World of Warcraft/_retail_"},
    {"first_by_rank_when_none_is_forever", "@/Other", nullptr, std::nullopt, "That folder has WoW Classic Era"},
    {"unknown_flavor_accepted", "@/_beta_", nullptr, "@/_beta_"},
    {"unrecognisable_folder", "@/Documents", nullptr, std::nullopt, "@/Documents"},
    {"missing_folder", "@/nothing/here", true, std::nullopt, "@/nothing/here"},
    {"addons_at_the_root_falls_through", "/AddOns", nullptr, std::nullopt, "/AddOns"},
};

class SetGameDirTable : public GameFolderTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(SetGameDirTable, StoresOrRefuses) {
  const PickCase& c = GetParam();
  // Other has no launcher data, so the refusal for it carries no version, unlike the one for the
  // install's _classic_era_.
  make_dirs(tmp.path() / "Other" / "_retail_");
  make_dirs(tmp.path() / "Other" / "_classic_era_");
  make_dirs(tmp.path() / "_beta_");
  // A folder that exists and is not empty, but holds nothing that looks like a flavor.
  make_dirs(tmp.path() / "Documents" / "Letters");
  const std::string root = tmp.path().string();

  const std::string picked = fill(c.picked, root);
  auto reply = set_game_dir_command(state, json{{"path", picked}, {"force", c.force}});

  if (c.stored) {
    const std::string stored = fill(*c.stored, root);
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The reply describes the folder that was stored, not the one picked: a pick of
    // .../Interface/AddOns answers with the flavor folder's candidate.
    EXPECT_EQ(*reply, game_candidate_to_json(inspect_game_folder(stored)));
    // Memory and file are checked apart, since a change that updated just one of them would look
    // right until the next start.
    EXPECT_EQ(settings_snapshot(state).game_dir, stored);
    EXPECT_EQ(settings_file_game_dir(), stored);
  } else {
    ASSERT_FALSE(reply.ok());
    const std::string start = fill(c.error, root);
    // rfind with position 0 tests for a prefix. A start such as "That folder has ..." takes the
    // flavor tail, while a start that is a bare path takes the other.
    const bool refusal = start.rfind("That folder has ", 0) == 0;
    EXPECT_EQ(reply.error(), start + std::string(refusal ? kRefusalTail : kNotAGameFolderTail));
    // A refusal must leave no trace: the setting stays unset and no settings file appears, so the
    // check has to come before the save.
    EXPECT_EQ(settings_snapshot(state).game_dir, std::nullopt);
    EXPECT_EQ(settings_file_game_dir(), "(no settings file)");
  }
}

INSTANTIATE_TEST_SUITE_P(GameFolder, SetGameDirTable, ::testing::ValuesIn(kPickCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GameFolderTest, SetGameDirRepliesTheCandidateAndKeepsOtherSettings) {
  {
    // The inner block gives the lock back before the command runs; holding it across the call
    // could deadlock if the command locks the same mutex.
    std::lock_guard lock(state.settings_mutex);
    state.settings.beta = true;
  }
  const std::string era = (install / "_classic_era_").string();
  auto reply = set_game_dir_command(state, json{{"path", era}, {"force", true}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The interface number follows from the version: 1.15.2 gives 1 * 10000 + 15 * 100 + 2 = 11502,
  // and the build number 12345 plays no part.
  EXPECT_EQ(
      *reply,
      ordered_json::parse(
          R"({"path":")" + era +
          R"(","game":"classic_era","confirmed":true,"product":"wow_classic_era","version":"1.15.2.12345","interface":11502})"));
  EXPECT_TRUE(settings_snapshot(state).beta);

  // A missing `force` counts as false.
  auto refused = set_game_dir_command(state, json{{"path", (install / "_retail_").string()}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "That folder has World of Warcraft (Retail)" + std::string(kRefusalTail));
  // The refused pick leaves the folder stored a moment ago in place.
  EXPECT_EQ(settings_snapshot(state).game_dir, era);
}

TEST_F(GameFolderTest, SetGameDirSaveFailureKeepsTheSetting) {
  // A plain file where the settings folder should be makes the save fail.
  write_text(tmp.path() / "blocked", "");
  state.settings_dir = tmp.path() / "blocked";
  auto reply = set_game_dir_command(state, json{{"path", (install / "_classic_beta_").string()}, {"force", nullptr}});
  ASSERT_FALSE(reply.ok());
  // Saving once more into the same blocked folder gives the expected sentence, so its wording is
  // not repeated here. The next check makes sure that it really is an error from the operating
  // system.
  EXPECT_EQ(reply.error(), save_settings(state, Settings{}).error());
  EXPECT_NE(reply.error().find("(os error"), std::string::npos) << reply.error();
  // The in-memory setting must not run ahead of the file: a folder that could not be saved is not
  // used for the rest of the session either.
  EXPECT_EQ(settings_snapshot(state).game_dir, std::nullopt);
}

// Works on the text of the path, as none of these folders exist. A last part AddOns climbs two
// levels without asking what the middle one is called, so /a/b/AddOns gives /a; Interface climbs
// one. A bare "Interface" leaves an empty path, and "/Interface" stops at the root.
TEST_F(GameFolderTest, ResolvePickedFolderOnlyClimbsForAddOnsAndInterface) {
  EXPECT_EQ(resolve_picked_folder("/a/b/AddOns"), std::filesystem::path("/a"));
  EXPECT_EQ(resolve_picked_folder("/a/INTERFACE"), std::filesystem::path("/a"));
  EXPECT_EQ(resolve_picked_folder("Interface"), std::filesystem::path(""));
  EXPECT_EQ(resolve_picked_folder("/Interface"), std::filesystem::path("/"));
}

// Adds search places that point into the temporary install, so the candidates in the replies do
// not depend on the games of the machine running the tests.
class GameInfoTest : public GameFolderTest {
 protected:
  void SetUp() override {
    // Has to run first, because it prepares the state that is changed below.
    GameFolderTest::SetUp();
    // No test here writes this file, so the candidates come from fixed_roots alone.
    places.launcher_db = tmp.path() / "product.db";
    places.fixed_roots = {install};
    std::lock_guard lock(state.settings_mutex);
    state.settings.auto_send_bugs = true;
  }
  // The candidates in the order the search gives them, by flavor rank: beta, era, retail. Era
  // alone has launcher data; the other two are recognised by folder name and so stay unconfirmed,
  // with null fields.
  std::string candidates_json() {
    return fill(
        R"([{"path":"@/_classic_beta_","game":"forever","confirmed":false,"product":null,"version":null,"interface":null},)"
        R"({"path":"@/_classic_era_","game":"classic_era","confirmed":true,"product":"wow_classic_era","version":"1.15.2.12345","interface":11502},)"
        R"({"path":"@/_retail_","game":"retail","confirmed":false,"product":null,"version":null,"interface":null}])",
        install.string());
  }
  // The catalog code resolves the address; the reply names the one it is given.
  static constexpr std::string_view kCatalogUrl = "https://127.0.0.1/catalog.json";
  GameSearchPlaces places;
};

// The picker's start: the home given, as no Wine prefix place is (folder_picker_start's own cases are in
// the search tests); none without a home.
TEST_F(GameInfoTest, UnsetGameFolder) {
  // The one test here that gives a home, which is why picker_dir and home_dir are filled in this
  // reply and null in the next two.
  places.home = tmp.path();
  // Comparing the dumped text pins the set of keys and their order as well as the values, so a new
  // field in the reply has to be added to the three literals here.
  EXPECT_EQ(
      game_info_reply(state, places, kCatalogUrl).dump(),
      R"({"game_dir":null,"addons_dir":null,"found":false,"candidates":)" + candidates_json() +
          R"(,"current":null,"catalog_url":"https://127.0.0.1/catalog.json","app_version":"0.1.23","beta":false,"auto_send_bugs":true,"notify_updates":true,"picker_dir":")" +
          tmp.path().string() + R"(","game_dir_unusable":null,"first_start":false,"home_dir":")" + tmp.path().string() +
          R"("})");
}

TEST_F(GameInfoTest, FoundGameFolder) {
  const std::string era = (install / "_classic_era_").string();
  store_game_dir(era);
  // The stored folder appears both among the candidates and as "current". Its addons_dir is given
  // although that folder was never made.
  EXPECT_EQ(
      game_info_reply(state, places, kCatalogUrl).dump(),
      R"({"game_dir":")" + era + R"(","addons_dir":")" + era + R"(/Interface/AddOns","found":true,"candidates":)" +
          candidates_json() + R"(,"current":{"path":")" + era +
          R"(","game":"classic_era","confirmed":true,"product":"wow_classic_era","version":"1.15.2.12345","interface":11502},"catalog_url":"https://127.0.0.1/catalog.json","app_version":"0.1.23","beta":false,"auto_send_bugs":true,"notify_updates":true,"picker_dir":null,"game_dir_unusable":null,"first_start":false,"home_dir":null})");
}

TEST_F(GameInfoTest, DeletedGameFolder) {
  const std::string gone = (tmp.path() / "Old" / "_classic_beta_").string();
  store_game_dir(gone);
  // Without this the install from SetUp would still be listed. With it, the reply shows that a
  // missing folder keeps its path in game_dir while found is false and current is null.
  places.fixed_roots.clear();
  EXPECT_EQ(
      game_info_reply(state, places, kCatalogUrl).dump(),
      R"({"game_dir":")" + gone + R"(","addons_dir":")" + gone +
          R"(/Interface/AddOns","found":false,"candidates":[],"current":null,"catalog_url":"https://127.0.0.1/catalog.json","app_version":"0.1.23","beta":false,"auto_send_bugs":true,"notify_updates":true,"picker_dir":null,"game_dir_unusable":null,"first_start":false,"home_dir":null})");
  EXPECT_EQ(require_game_dir(state).error(), "The game folder " + gone + " is not there any more. Pick it again.");
}

// An install whose path holds a folder name that is not UTF-8 text (an old disk's "caf\xe9"): the
// page and the settings carry paths as text, in which the name reads as U+FFFD and names nothing.
// The folder is found and said to be unusable, with the name as far as it reads and a word on
// renaming it: never adopted, refused with that reason when its text is picked (as the folder
// picker and the found list give it), and never said to have moved once an earlier build stored it.
struct UnreadableCase {
  const char* name;
  std::string folder;    // the name's bytes
  std::string readable;  // as far as it reads
};

// The readable part ends before the first byte that does not decode. "Jeux \xc3\xa9t\xe9" keeps
// the valid pair \xc3\xa9 and stops at the lone \xe9; "Spiele \xc3" ends in a lead byte with
// nothing after it. The file system must accept such bytes in names for the rows to run.
const UnreadableCase kUnreadableCases[] = {
    {"latin_1", "caf\xe9", "caf"},
    {"cut_sequence", "Spiele \xc3", "Spiele "},
    {"first_byte", "\xff\xfeGames", ""},
    {"a_later_byte", "Jeux \xc3\xa9t\xe9", "Jeux \xc3\xa9t"},
};

class UnreadableNameTable : public GameInfoTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableNameTable, IsSaidSoAndNeverMoved) {
  const UnreadableCase& c = GetParam();
  // The unreadable name sits two levels above the flavor folder, so the reason has to find it
  // inside the path and cannot just quote the last part.
  const std::filesystem::path root = tmp.path() / c.folder / "World of Warcraft";
  make_dirs(root / "_classic_beta_" / "Interface" / "AddOns");
  places.fixed_roots = {root};
  const std::string shown = utf8_lossy((root / "_classic_beta_").native());
  // Only the path at the start changes with the pick. The folder to rename and its parent stay the
  // same, whichever level below them was picked.
  const auto reason_for = [&](const std::string& path) {
    return "The app cannot use " + path + ": the name of the folder \"" + c.readable + "...\" in " +
           tmp.path().string() + " is not UTF-8 text. Rename that folder, then pick the game folder again.";
  };
  const std::string reason = reason_for(shown);

  const ordered_json found = game_info_reply(state, places, kCatalogUrl)["candidates"];
  ASSERT_EQ(found.size(), 1u);
  // An unusable folder carries one more key, "unusable", which ordinary candidates lack. The
  // reason contains quotation marks, so it is dumped as JSON to get them escaped.
  EXPECT_EQ(found[0].dump(),
            R"({"path":")" + shown +
                R"(","game":"forever","confirmed":false,"product":null,"version":null,"interface":null,"unusable":)" +
                ordered_json(reason).dump() + "}");
  // This is the single VoD Ezuvove folder in these places and would otherwise be adopted; being
  // unusable rules it out.
  EXPECT_EQ(find_single_forever_folder(places), std::nullopt);

  // The texts a user may pick: the flavor folder, its AddOns folder and the install folder. force
  // is true, to show that it does not get past this refusal.
  for (const std::string& picked : {shown, shown + "/Interface/AddOns", utf8_lossy(root.native())}) {
    SCOPED_TRACE(picked);
    auto refused = set_game_dir_command(state, json{{"path", picked}, {"force", true}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), reason_for(picked));
    EXPECT_EQ(settings_file_game_dir(), "(no settings file)");
  }

  store_game_dir(shown);
  EXPECT_EQ(require_game_dir(state).error(), reason);
  const ordered_json info = game_info_reply(state, places, kCatalogUrl);
  EXPECT_EQ(info["found"], false);
  EXPECT_EQ(info["game_dir_unusable"], reason);
}

INSTANTIATE_TEST_SUITE_P(GameFolder, UnreadableNameTable, ::testing::ValuesIn(kUnreadableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnreadableNames, AValidNameIsUsableAndADisplayTextOnlyStandsForAFolderThatIsThere) {
  TempDir tmp;
  make_dirs(tmp.path() / "caf\xc3\xa9" / "_classic_beta_");
  EXPECT_EQ(inspect_game_folder(tmp.path() / "caf\xc3\xa9" / "_classic_beta_").unusable, std::nullopt);
  make_dirs(tmp.path() / "caf\xe9");
  write_text(tmp.path() / "n\xe9" / "a-file", "");
  // The bytes \xef\xbf\xbd are U+FFFD in UTF-8, the character that takes the place of the
  // undecodable \xe9. The properly encoded "caf\xc3\xa9" beside it must not be taken for this
  // text.
  const std::string shown = utf8_lossy(tmp.path().native()) + "/caf\xef\xbf\xbd";
  EXPECT_EQ(game_paths::folder_behind_display_text(shown), tmp.path() / "caf\xe9");
  EXPECT_EQ(game_paths::folder_behind_display_text(shown + "/gone"), std::nullopt);
  // The text leads to something that exists, but it is a file, and the answer is reserved for
  // folders.
  EXPECT_EQ(game_paths::folder_behind_display_text(utf8_lossy(tmp.path().native()) + "/n\xef\xbf\xbd/a-file"),
            std::nullopt);
  // A path that reads in full has no other folder behind it, so the answer is nullopt even though
  // the folder exists.
  EXPECT_EQ(game_paths::folder_behind_display_text(tmp.path().string()), std::nullopt);
}

TEST_F(GameInfoTest, CommandGivesTheSameValues) {
  store_game_dir((install / "_retail_").string());
  auto reply = game_info_command(state, kCatalogUrl);
  ASSERT_TRUE(reply.ok());
  // The command searches the machine's real places, so the expected reply is computed the same way
  // and not written out. found is true on any machine, because the stored folder lies in the
  // test's install.
  const ordered_json expected = game_info_reply(state, default_game_search_places(), kCatalogUrl);
  EXPECT_EQ(*reply, expected);
  EXPECT_EQ((*reply)["found"], true);
}

using game_test::AdoptionTest;

TEST_F(AdoptionTest, OneForeverFolderIsAdopted) {
  make_dirs(install / "_classic_beta_");
  make_dirs(install / "_retail_");
  // The _retail_ folder next to it does not count against adoption; just the VoD Ezuvove folders
  // have to be unambiguous.
  EXPECT_EQ(find_single_forever_folder(), (install / "_classic_beta_").string());
}

// Both names belong to VoD Ezuvove, though they lie in one install. With two to choose from the
// app must not guess, so the user has to pick.
TEST_F(AdoptionTest, TwoForeverFoldersAdoptNone) {
  make_dirs(install / "_classic_beta_");
  make_dirs(install / "_forever_");
  EXPECT_EQ(find_single_forever_folder(), std::nullopt);
}

TEST_F(AdoptionTest, NoGameAdoptsNone) { EXPECT_EQ(find_single_forever_folder(), std::nullopt); }

}  // namespace
}  // namespace km
