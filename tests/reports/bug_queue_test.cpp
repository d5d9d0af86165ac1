/*
 * Checks how queued bug reports are read and turned into the JSON the page receives, from one
 * value up to the whole status reply. The first two tests call bug_report_from_value and
 * read_bug_files directly and compare dumped text, so the order of the keys counts as well as
 * their values. The BugStatus tests build a game folder, a catalog and installed versions under
 * one temporary folder, then compare the complete reply of bug_status_reply. The process listing
 * comes from a shell command printing fixed text, so the programs running on the machine have no
 * influence. The game folder, mods, installs and files have to be in place before reply is called.
 */
#include "reports/bug_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "catalog/catalog_state.h"
#include "catalog/records.h"
#include "core/app_state.h"
#include "core/executor.h"
#include "luasv/saved_variables.h"
#include "report_test_support.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"
#include "support/test_files.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

using testing::write_text;

// The rows pin these rules. An id is trimmed, U+00A0 included, and must then be 8 to 64 ASCII
// letters, digits, hyphens or underscores. report_id counts only when there is no id key at all:
// an id of 12 or null gives no report even beside a good report_id. In the same way, time is used
// only when at is missing, so at 1.5 with time 100 gives null, not 100. An id starting with
// lowercase "test" makes a test report even against "test":false; otherwise only a real true does.
TEST(BugReportFromValue, TakesTheIdTextTestCategoryAndTimeByTheirRules) {
  struct Case {
    json value;
    std::string expected;  // the report's page form, or "none"
  };
  // The two sides of the upper limit: 64 characters still make a report, 65 do not.
  const std::string id64(64, 'a'), id65(65, 'a');
  // The id holding \xA9 is split into two literals because a hex escape takes in every hex digit
  // after it, and the f of "fgh" would be one. The row with at 9223372036854775808 is one more
  // than a signed 64-bit integer can hold, and its time becomes null instead of wrapping round.
  const std::vector<Case> cases = {
      {json::parse(R"({"id":"abcdefgh","text":"  Map pin stuck \n","category":" ui ","at":5,"test":false})"),
       R"({"id":"abcdefgh","text":"Map pin stuck","category":" ui ","at":5,"test":false})"},
      {json::parse(R"({"id":" \u00a0abc-def_12\t"})"),
       R"({"id":"abc-def_12","text":"","category":null,"at":null,"test":false})"},
      {json::parse(R"({"report_id":"reportid01","text":7,"category":3})"),
       R"({"id":"reportid01","text":"","category":null,"at":null,"test":false})"},
      {json::parse(R"({"id":12,"report_id":"reportid01"})"), "none"},
      {json::parse(R"({"id":null,"report_id":"reportid01"})"), "none"},
      {json::parse(R"({"text":"no id"})"), "none"},
      {json{{"id", "abcdefg"}}, "none"},
      {json{{"id", id64}}, R"({"id":")" + id64 + R"(","text":"","category":null,"at":null,"test":false})"},
      {json{{"id", id65}}, "none"},
      {json{{"id", "abcd.efgh"}}, "none"},
      {json{{"id",
             "abcd\xC3\xA9"
             "fgh"}},
       "none"},
      {json::parse(R"({"id":"testabcd","test":false})"),
       R"({"id":"testabcd","text":"","category":null,"at":null,"test":true})"},
      {json::parse(R"({"id":"Testabcd","test":true})"),
       R"({"id":"Testabcd","text":"","category":null,"at":null,"test":true})"},
      {json::parse(R"({"id":"Testabcd","test":"yes"})"),
       R"({"id":"Testabcd","text":"","category":null,"at":null,"test":false})"},
      {json::parse(R"({"id":"abcdefgh","at":1.5,"time":100})"),
       R"({"id":"abcdefgh","text":"","category":null,"at":null,"test":false})"},
      {json::parse(R"({"id":"abcdefgh","time":100})"),
       R"({"id":"abcdefgh","text":"","category":null,"at":100,"test":false})"},
      {json::parse(R"({"id":"abcdefgh","at":"5"})"),
       R"({"id":"abcdefgh","text":"","category":null,"at":null,"test":false})"},
      {json::parse(R"({"id":"abcdefgh","at":-1})"),
       R"({"id":"abcdefgh","text":"","category":null,"at":-1,"test":false})"},
      {json::parse(R"({"id":"abcdefgh","at":9223372036854775808})"),
       R"({"id":"abcdefgh","text":"","category":null,"at":null,"test":false})"},
      {json::parse(R"(["abcdefgh"])"), "none"},
      {json("abcdefgh"), "none"},
  };
  for (const Case& c : cases) {
    const std::optional<BugReport> report = bug_report_from_value(c.value);
    EXPECT_EQ(report ? bug_report_to_json(*report).dump() : "none", c.expected) << c.value.dump();
    if (report) {
      EXPECT_EQ(report->data, c.value);  // the whole object, untrimmed
    }
  }
}

// The bug queue reads its files into the reader's kept form: each report it takes from a file must
// be the report, and carry the data, that the same object read as a JSON tree gives.
TEST(BugReportFromValue, AReportReadFromAFileIsTheReportOfTheSameObjectReadAsATree) {
  // These are Lua values as an addon's file may hold them, several with no direct JSON form: a key
  // of 2.5, a nil field, a long bracket string, a hexadecimal number, a key given twice. The C++
  // raw strings leave the escapes to the Lua reader, where \194\160 is the two UTF-8 bytes of
  // U+00A0. The last two entries, a table without an id and a bare string, must give no report
  // either way.
  const std::vector<std::string> reports = {
      R"({ id = 'abcdefgh', text = '  Map pin stuck \n', category = ' ui ', at = 5, test = false })",
      R"({ id = ' \194\160abc-def_12\t', [1] = 'positional', [2.5] = { 1, 2, { x = nil } } })",
      R"({ report_id = 'reportid01', text = 7, category = 3 })",
      R"({ id = 12, report_id = 'reportid01' })",
      R"({ id = 'abcdefg' })",
      R"({ id = 'abcd\195\169fgh' })",
      R"({ id = 'testabcd', test = false })",
      R"({ id = 'Testabcd', test = 'yes' })",
      R"({ id = 'abcdefgh', at = 1.5, time = 100 })",
      R"({ id = 'abcdefgh', time = 100, ["text"] = [[long text]] })",
      R"({ id = 'abcdefgh', at = 9223372036854775808 })",
      R"({ id = 'abcdefgh', at = 0x10, id = 'laterwins' })",
      R"({ 'abcdefgh' })",
      R"('abcdefgh')",
  };
  TempDir dir;
  const fs::path file = dir.path() / "KelvorsQuorral.lua";
  for (const std::string& lua : reports) {
    // The outer braces make the value the single item of a list, so it is item 0 of the tree read
    // below.
    const std::string text = "KelvorsQuorralBugs = { " + lua + " }\n";
    write_text(file, text);
    ModBugs mod;
    read_bug_files({file}, "KelvorsQuorralBugs", mod);
    // Checked first because a file that failed to parse would also leave the reports empty, which
    // would look right for the values that are expected to give none.
    ASSERT_EQ(mod.problems, std::vector<std::string>{}) << lua;
    auto tree = read_saved_variables(text);
    ASSERT_TRUE(tree.ok()) << tree.error();
    const std::optional<BugReport> expected = bug_report_from_value(tree->at("KelvorsQuorralBugs").at(0));
    ASSERT_EQ(mod.reports.size(), expected ? 1u : 0u) << lua;
    if (!expected) continue;
    const BugReport from_file = mod.reports[0];  // a copy keeps the file's values alive on its own
    // Emptying mod before the comparisons leaves the copy as the only holder of the report, so
    // data that depended on the original would show up here.
    mod = ModBugs{};
    EXPECT_EQ(bug_report_to_json(from_file).dump(), bug_report_to_json(*expected).dump()) << lua;
    EXPECT_EQ(from_file.data.to_json().dump(), expected->data.to_json().dump()) << lua;
  }
}

// A blocking pool that cannot take work (no thread can be started for it).
class FullExecutor final : public Executor {
 public:
  // Work of this kind and work for the main thread run at once on the caller, which leaves
  // spawn_blocking as the one call that fails.
  void spawn_task(std::function<void()> work) override { work(); }
  // The error is the one std::thread throws when the system has no thread to give. The work is
  // dropped without being run, so a caller waiting for its result gets none.
  void spawn_blocking(std::function<void()>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  void post_main(std::function<void()> work) override { work(); }
};

// Fixture for the status reply. SetUp only works out where the game folder would be; a test, or
// build_fixture_tree, has to store that path in the settings, and the catalog gets its mods
// through add_mod.
class BugStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_up_test_state(state, root.path() / "data");
    game = root.path() / "World of Warcraft" / "_classic_beta_";
  }

  // The listing ends up inside a single-quoted printf format, so callers write \\n in C++ for
  // printf to turn into a line break. A single quote in the listing would end the shell string,
  // and a percent sign would be taken as a conversion.
  ProcessLister lister_printing(const std::string& listing) {
    ProcessLister lister;
    lister.program = "/bin/sh";
    lister.arguments = {"-c", "printf '" + listing + "'"};
    return lister;
  }
  ProcessLister not_running() { return lister_printing("bash\\nsystemd\\n"); }

  // Without a BugSource the reports are looked for under names built from the folder:
  // KelvorsQuorral leads to the file KelvorsQuorral.lua and the variable KelvorsQuorralBugs. Mods
  // appear in the reply in the order they are added here.
  void add_mod(const std::string& id, const std::string& name, const std::string& folder,
               std::optional<BugSource> bugs = std::nullopt) {
    CatalogMod mod{.id = test_mod_id(id)};
    mod.name = name;
    mod.folders = {folder};
    mod.bugs = std::move(bugs);
    catalog.entries.push_back(CatalogEntry{std::move(mod), std::nullopt});
  }
  // The catalog shares this record of versions, so a mod counts as installed for the reply from
  // this call on. The folder name is passed for both name arguments.
  void install(const std::string& folder, const std::string& version) {
    installed->install(game / "Interface" / "AddOns", folder, folder, version);
  }
  fs::path saved_variables(const std::string& account, const std::string& file) {
    return game / "WTF" / "Account" / account / "SavedVariables" / file;
  }

  // Two accounts of Quorral's reports (and a third whose file is broken on line 3), a mod whose
  // catalog source is unsafe, one that is not installed and one whose reports were all sent.
  void build_fixture_tree() {
    // "absent" is added below but not installed, although its file holds a good report: the reply
    // has to leave it out because of the missing install, not for want of a report.
    state.settings.game_dir = game.string();
    add_mod("quorral", "Quorral", "KelvorsQuorral");
    add_mod("unsafe", "Unsafe Mod", "KelvorsUnsafe", BugSource{"../evil.lua", "EvilBugs", std::nullopt});
    add_mod("absent", "Not Installed", "KelvorsAbsent");
    add_mod("done", "All Sent", "KelvorsDone");
    install("KelvorsQuorral", "2.1.0");
    install("KelvorsUnsafe", "1.0");
    install("KelvorsDone", "0.9");

    // Entries d, e and f have no usable id: seven characters, too many characters, and a number.
    // Entries h and i are good reports that the two lists of sent ids below remove. That leaves a,
    // b, c and g, and g has no time because its at is 1.5.
    write_text(saved_variables("ALPHA", "KelvorsQuorral.lua"), R"(KelvorsQuorralBugs = {
	["version"] = 3,
	["queue"] = {
		["b"] = { ["id"] = "report-at-five", ["text"] = " Quest log empty ", ["category"] = "quests", ["at"] = 5 },
		["a"] = { ["id"] = "report-no-time", ["text"] = "Map pin stuck" },
		["c"] = { ["id"] = "report-at-minus-one", ["at"] = -1, ["test"] = true },
		["d"] = { ["id"] = "seven77" },
		["e"] = { ["id"] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" },
		["f"] = { ["id"] = 12, ["report_id"] = "numeric-id-beside" },
		["g"] = { ["report_id"] = "only-report-id", ["at"] = 1.5, ["time"] = 100 },
		["h"] = { ["id"] = "sent-by-this-app", ["at"] = 1 },
		["i"] = { ["id"] = "sent-by-ledger", ["at"] = 2 },
	},
}
KelvorsQuorralDB = { ["scale"] = 1.5 }
)");
    // The value 1..2 stands on the third line of the file, which is the line the expected problem
    // text names.
    write_text(saved_variables("Gamma", "KelvorsQuorral.lua"),
               "KelvorsQuorralBugs = {\n\tqueue = {\n\t\tx = 1..2,\n\t},\n}\n");
    // The first entry repeats an id from ALPHA with another text, and the reply keeps ALPHA's. The
    // second has "test" false but an id that starts with "test", so it is listed as a test report,
    // with its time taken from time because at is missing.
    write_text(saved_variables("beta", "KelvorsQuorral.lua"), R"(KelvorsQuorralBugs = {
	{ ["id"] = "report-at-five", ["text"] = "the copy in the later account", ["at"] = 5 }, -- [1]
	{ ["id"] = "testreport01", ["text"] = "A test", ["test"] = false, ["time"] = 7 }, -- [2]
}
)");
    write_text(saved_variables("ALPHA", "KelvorsAbsent.lua"), "KelvorsAbsentBugs = { { id = 'absent-report' } }\n");
    write_text(saved_variables("ALPHA", "KelvorsDone.lua"), "KelvorsDoneBugs = { { id = 'done-report-1' } }\n");
    // The good report lies under the bare name evil.lua, so a reader that merely cut the folder
    // part off ../evil.lua would list it.
    write_text(saved_variables("ALPHA", "evil.lua"), "EvilBugs = { { id = 'evil-report-1' } }\n");

    // done-report-1 is the only report of the mod "done", so with it sent the mod has neither
    // reports nor problems and drops out of the reply.
    write_text(state.data_dir / "bugs-sent.json", R"({"ids":["sent-by-this-app","done-report-1"]})");
    // A second list of sent ids, under the home folder and with the key "sent" instead of "ids".
    // The 42 in it must not spoil the string beside it.
    write_text(root.path() / "home" / ".kelvors-quorral" / "bugs-sent.json", R"({"sent":["sent-by-ledger",42]})");
  }

  // Folds success and failure into one text, so a test can compare either with a single EXPECT_EQ.
  std::string reply(const ProcessLister& lister) {
    auto result = bug_status_reply(state, catalog, lister);
    return result.ok() ? result->dump() : "error: " + result.error();
  }

  // Declared first, so it is destroyed after the members that work with paths below it.
  TempDir root;
  AppState state;
  // Has to stand before catalog, which is built from this pointer; both then see the same
  // installs.
  std::shared_ptr<testing::InstalledVersionsForReports> installed =
      std::make_shared<testing::InstalledVersionsForReports>();
  CatalogState catalog{installed};
  fs::path game;
};

TEST_F(BugStatus, ListsUnsentReportsOfInstalledModsWithTheFilesItCouldNotRead) {
  build_fixture_tree();
  // Points the search for the second list of sent ids at the fixture's home folder; without it
  // sent-by-ledger would be listed as unsent.
  ScopedEnv home("HOME", (root.path() / "home").string());
  const std::string gamma = saved_variables("Gamma", "KelvorsQuorral.lua").string();
  // Reports run by time across the accounts, and those without one stand where 0 would, between -1
  // and 5. The unsafe mod is listed without reports because it has a problem to show.
  EXPECT_EQ(reply(not_running()),
            R"({"game_running":false,"auto_send":false,"mods":[)"
            R"({"id":"quorral","name":"Quorral","version":"2.1.0","reports":[)"
            R"({"id":"report-at-minus-one","text":"","category":null,"at":-1,"test":true},)"
            R"({"id":"report-no-time","text":"Map pin stuck","category":null,"at":null,"test":false},)"
            R"({"id":"only-report-id","text":"","category":null,"at":null,"test":false},)"
            R"({"id":"report-at-five","text":"Quest log empty","category":"quests","at":5,"test":false},)"
            R"({"id":"testreport01","text":"A test","category":null,"at":7,"test":true}],)"
            R"("problems":[")" +
                gamma +
                R"(: SavedVariables line 3: bad number 1..2"]},)"
                R"({"id":"unsafe","name":"Unsafe Mod","version":"1.0","reports":[],)"
                R"("problems":["the catalog names an unsafe bug file ../evil.lua"]}]})");
}

// The tree holds unsent reports and a broken file, so the empty mods list shows that neither was
// looked at.
TEST_F(BugStatus, ReadsNoFileWhileTheGameRunsOrWhenThatCannotBeTold) {
  build_fixture_tree();
  state.settings.auto_send_bugs = true;
  EXPECT_EQ(reply(lister_printing("bash\\nWowClassic\\n")), R"({"game_running":true,"auto_send":true,"mods":[]})");
  ProcessLister missing;
  // A lister that cannot be started counts as a running game, so doubt also leaves the files
  // alone.
  missing.program = root.path() / "no-such-lister";
  EXPECT_EQ(reply(missing), R"({"game_running":true,"auto_send":true,"mods":[]})");
  state.settings.auto_send_bugs = false;
  EXPECT_EQ(reply(lister_printing("World of Warcraft\\n")), R"({"game_running":true,"auto_send":false,"mods":[]})");
}

TEST_F(BugStatus, WithoutAUsableGameFolderTheQueueIsEmptyAndNotAnError) {
  build_fixture_tree();
  state.settings.auto_send_bugs = true;
  // First no game folder is set at all, then one is set that does not exist. Both give an empty
  // list and still report the auto_send setting.
  state.settings.game_dir.reset();
  EXPECT_EQ(reply(not_running()), R"({"game_running":false,"auto_send":true,"mods":[]})");
  state.settings.game_dir = (root.path() / "gone").string();
  EXPECT_EQ(reply(not_running()), R"({"game_running":false,"auto_send":true,"mods":[]})");
}

TEST_F(BugStatus, AGameCheckThatEndsWithoutAnAnswerIsTheCommandsError) {
  build_fixture_tree();
  // The lister itself would work and report no game, so the error comes from the blocking pool
  // refusing the check.
  state.executor = std::make_shared<FullExecutor>();
  EXPECT_EQ(reply(not_running()), "error: The game check stopped before it finished. Try it again.");
}

TEST_F(BugStatus, AnUnreadableFileIsAProblemLineAndTheOtherAccountsAreStillRead) {
  // Permission bits do not stop root, so the chmod below would have no effect.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  state.settings.game_dir = game.string();
  add_mod("quorral", "Quorral", "KelvorsQuorral");
  install("KelvorsQuorral", "2.1.0");
  const fs::path locked = saved_variables("a", "KelvorsQuorral.lua");
  // The content is valid and empty, which leaves the missing permission as the only possible
  // problem in this account.
  write_text(locked, "KelvorsQuorralBugs = {}\n");
  ::chmod(locked.c_str(), 0);
  // \195\169 are Lua's decimal escapes for the two UTF-8 bytes of é, which the reply carries as
  // plain UTF-8.
  write_text(saved_variables("b", "KelvorsQuorral.lua"),
             "KelvorsQuorralBugs = { queue = { { id = 'readable-report', text = 'caf\\195\\169' } } }\n");
  // The last raw string needs the delimiter j because its text contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_EQ(reply(not_running()),
            R"({"game_running":false,"auto_send":false,"mods":[{"id":"quorral","name":"Quorral","version":"2.1.0",)"
            R"("reports":[{"id":"readable-report","text":"café","category":null,"at":null,"test":false}],)"
            R"("problems":[")" +
                locked.string() + R"j(: Permission denied (os error 13)"]}]})j");
}

TEST_F(BugStatus, QueueShapesOtherThanAListOrAQueueHoldNoReports) {
  state.settings.game_dir = game.string();
  add_mod("quorral", "Quorral", "KelvorsQuorral");
  install("KelvorsQuorral", "2.1.0");
  // In turn: a string instead of a table, a queue that is a string, a table whose list has another
  // key, and another variable. None of them is reported as a problem, so the mod is missing from
  // the reply altogether.
  const std::vector<std::string> files = {
      "KelvorsQuorralBugs = 'text'\n",
      "KelvorsQuorralBugs = { queue = 'text' }\n",
      "KelvorsQuorralBugs = { list = { { id = 'not-in-queue' } } }\n",
      "KelvorsOtherBugs = { { id = 'other-variable' } }\n",
  };
  for (const std::string& file : files) {
    // Each pass overwrites the same path, so only the current shape is on disk when the reply is
    // made.
    write_text(saved_variables("a", "KelvorsQuorral.lua"), file);
    EXPECT_EQ(reply(not_running()), R"({"game_running":false,"auto_send":false,"mods":[]})") << file;
  }
}

}  // namespace
}  // namespace km
