// The diagnostics as the application builds them: the add-on code reads AddOns and the companion
// subsystem describes each companion, through the real report services.
#include "reports/diagnostics.h"

#include <gtest/gtest.h>

#include "addons/addon_installed_state.h"
#include "app/real_report_services.h"
#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
#include "companion/companion_files.h"
#include "companion/companion_manager.h"
#include "companion/companion_state.h"
#include "core/app_state.h"
#include "game/game_search.h"
#include "support/fake_server.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"
#include "support/test_files.h"
#include "support/test_home.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km::app_diagnostics_tests {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::TempDir;

using testing::write_text;

// Replaces every "{key}" in `text` with `value`.
std::string with_value(std::string text, const std::string& key, const std::string& value) {
  // The braces are part of what is searched for, so the bare word "page" elsewhere in the text
  // stays untouched.
  const std::string marker = "{" + key + "}";
  // The search goes on behind the inserted value. A value that contained the marker itself would
  // otherwise be replaced again without end.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

// A port on 127.0.0.1 that nothing listens on: bound once and released.
std::string closed_page() {
  // Starting a server finds a port that was free a moment ago. The address is read before stop(),
  // and a later connection to it is refused, which the report shows as a stopped companion.
  FakeServer briefly;
  const std::string page = briefly.url("");
  briefly.stop();
  return page;
}

// Runs the real report code on a made-up machine: a home folder in a temporary directory, a fake
// shell, and replaceable sources for the clock, the system text and the game check. A test fills
// state, catalog and companions, then calls run() and compares the text.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state keeps a pointer to the fake shell, which is how a test can read the clipboard
    // afterwards.
    testing::set_up_test_state(state, testing::home_data_dir(home), {.http = true, .shell = &shell});
    state.settings.catalog_url = "https://mods.example.test/catalog.json";
    // The Python search finds nothing: no variable, no interpreter files.
    CompanionConfig config;
    config.python.variable = "KM_DIAGNOSTICS_TEST_NO_PYTHON";
    config.python.files = [] { return std::vector<std::string>{}; };
    // The manager arrives after `services` was built from `companions`, so the services have to
    // look it up there when a report is made. One test relies on this again by replacing the
    // manager.
    companions.manager = std::make_shared<CompanionManager>(std::move(config));

    // Counts its calls, so a test can prove that a report asks about the game once.
    sources.game_running = [this](AppState&) {
      ++game_checks;
      return game_running;
    };
    // Searches the one install folder given here, so a game on the machine that runs the tests
    // cannot appear in the report.
    sources.game_folders = [this] { return find_game_dir(GameSearchPlaces{home / "no-launcher.db", {install}}); };
    sources.system_text = [] { return std::string("Debian GNU/Linux 12 (bookworm) x86_64"); };
    // Reads the member when called, so the age of a fetch depends on `now` and not on the real
    // clock.
    sources.now_seconds = [this] { return now; };
  }

  // The install folder with a VoD Ezuvove folder the launcher files confirm, and a Classic Era
  // folder known only by its name.
  fs::path make_game_tree() {
    // A header line and one row, with columns split by bars. The product links the row to the
    // folder whose .flavor.info names the same one. The interface number 16001 in the golden text
    // has no other source than this version: 1, 60 and 01 side by side.
    write_text(install / ".build.info",
               "Branch!STRING:0|Version!STRING:0|Product!STRING:0\nus|1.60.1.54321|wow_classic_beta\n");
    write_text(install / "_classic_beta_/.flavor.info", "Flavor!STRING:0\nwow_classic_beta\n");
    fs::create_directories(install / "_classic_beta_/Interface/AddOns");
    // No .flavor.info and no row in .build.info: the report can name the flavor from the folder
    // but shows ? for its version.
    fs::create_directories(install / "_classic_era_/Interface");
    return install / "_classic_beta_";
  }
  void set_game_dir(const fs::path& dir) {
    std::lock_guard lock(state.settings_mutex);
    state.settings.game_dir = dir.string();
  }
  // Replaces the whole list, and the report names the mods in the order given here.
  void load(std::vector<CatalogEntry> entries) {
    std::lock_guard lock(catalog.entries_mutex);
    catalog.entries = std::move(entries);
  }
  // nullopt leaves the update line out; an empty string still prints the line with nothing after
  // the colon.
  std::string run(const std::optional<std::string>& app_update = std::nullopt) {
    return diagnostics(state, catalog, services, app_update, sources);
  }

  // The order of these members matters. They are built from top to bottom, so tmp must come before
  // home, and home before install and HOME. They are destroyed in reverse, so the variables are
  // restored before the folder goes, and shell outlives the state that points to it.
  TempDir tmp;
  // Cleared so that a value set on the test machine cannot replace the catalog address set in
  // SetUp.
  ScopedEnv catalog_env{"KELVORS_MODS_CATALOG", std::nullopt};
  ScopedEnv username_env{"USERNAME", std::nullopt};
  ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};
  // The name the report must hide. USERNAME and USERPROFILE are cleared above, so the host's own
  // user cannot take part.
  ScopedEnv user_env{"USER", "kelvorfan"};
  fs::path home = tmp.path() / "Users/kelvorfan";
  ScopedEnv home_env{"HOME", home.string()};
  fs::path install = home / "Applications/World of Warcraft";
  testing::FakeShell shell;
  AppState state;
  CatalogState catalog{addon_installed_state()};
  CompanionState companions;
  ReportServices services = real_report_services(companions);
  DiagnosticsSources sources;
  bool game_running = false;
  int game_checks = 0;
  uint64_t now = 1'700'000'042;
};

// The full expected report. {page} stands in for the fake server's address, whose port is known
// only at run time. Folders inside home are shortened to ~, and the user name is also replaced
// where a path lies outside home, as in the last log line.
constexpr const char* kGolden = R"(Kelvor's Mods 0.1.23 (Beta), Debian GNU/Linux 12 (bookworm) x86_64 [linux-x86_64]
App update check: Up to date
Settings folder: ~/.config/com.kelvorsmods.app
Data folder: ~/.local/share/com.kelvorsmods.app
One window program: the data folder's lock, the session bus's id
Game running: no
Game folder: ~/Applications/World of Warcraft/_classic_beta_ (present) -> Forever version 1.60.1.54321 interface 16001 product wow_classic_beta
AddOns folder: present
Found install: ~/Applications/World of Warcraft/_classic_beta_ -> Forever 1.60.1.54321
Found install: ~/Applications/World of Warcraft/_classic_era_ -> ClassicEra ?
Catalog: https://mods.example.test/catalog.json
Last catalog fetch: ok, 42 s ago
Mod kfoo: installed 2.0.0 (1 folders), offered 2.1.0, packs off: KelvorsFooBags,KelvorsFooMaps
  companion 1.3.0: installed 1.2.0+standalone, running at {page}, standalone build
  Kelvor's brain: mode local, state downloading, model m1, progress 42%
  companion note: restarted after it stopped
  companion last run exited with code 1; its last lines:
    | Traceback (most recent call last):
    | ValueError: bad model
  companion log, last lines:
    | line 26
    | line 27
    | line 28
    | line 29
    | line 30
    | line 31
    | line 32
    | line 33
    | line 34
    | line 35
    | line 36
    | line 37
    | line 38
    | line 39
    | saved /Users/~/Documents/brain.bin
Mod kbar: installed - (2 folders), offered -
Mod kbaz: installed - (0 folders), offered 0.4.0
  companion 0.9.0: installed -, stopped, no Python
  Kelvor's brain: mode off, state off, model -, progress -
Last run: closed unexpectedly (unclean)
)";

// One mod for each state: kfoo is installed with a running companion, kbar is installed without an
// offered release, and kbaz is offered with a stopped companion but not installed.
TEST_F(DiagnosticsTest, DescribesEverythingInOrderWithTheUserNameScrubbed) {
  // A companion started outside the application: its page answers with the companion's marker.
  FakeServer companion_page;
  companion_page.serve("/", "<html><title>Kelvor's Quorral companion</title></html>", 200, "text/html");
  // Source of the brain line: mode, state, model and progress are taken from this answer, and 42
  // is shown as 42%.
  companion_page.serve("/api/status", R"({"brain":{"mode":"local","state":"downloading","progress":42,"model":"m1"}})");
  const std::string page = companion_page.url("");
  const std::string stopped_page = closed_page();

  set_game_dir(make_game_tree());
  const fs::path addons = install / "_classic_beta_/Interface/AddOns";
  // The installed version comes from this .toc. KelvorsFooMaps is listed by the mod but not
  // created, so the report counts 1 folder.
  write_text(addons / "KelvorsFoo/KelvorsFoo.toc", "## Version: 2.0.0\n");
  // Both match KelvorsBar*, giving 2 folders. Without a .toc there is no version to read, so a
  // dash is shown.
  fs::create_directories(addons / "KelvorsBarCore");
  fs::create_directories(addons / "KelvorsBarUI");
  state.settings.beta = true;
  // Given with Maps first; the report lists the packs in sorted order, Bags before Maps.
  state.settings.optional_off["kfoo"] = {"KelvorsFooMaps", "KelvorsFooBags"};
  catalog.last_fetch = CatalogFetch{now - 42, std::nullopt};
  // The report shows the kind, "unclean", and leaves this sentence out.
  state.last_crash = LastCrash{"unclean", "The app did not close normally."};
  // Set apart from the data folder, so the two folder lines differ and a mix-up would be seen.
  state.settings_dir = testing::home_settings_dir(home);
  state.app_id_owned = true;

  CatalogMod foo{.id = test_mod_id("kfoo"),
                 .name = "Kelvors Foo",
                 .folders = {"KelvorsFoo", "KelvorsFooMaps"},
                 .toc = "KelvorsFoo"};
  Latest foo_release{.version = "2.1.0"};
  foo_release.companion = Companion{.version = "1.3.0", .module = "quorral", .page = page};
  // The key equals the platform in brackets on the report's first line, and a build for it is what
  // makes the report say "standalone build". kbaz has no builds, so it depends on Python, and none
  // is found.
  foo_release.companion->builds["linux-x86_64"] =
      CompanionBuild{.url = "https://mods.example.test/c.tgz", .sha256 = std::string(64, 'a'), .exe = "bin/quorral"};
  CatalogMod bar{.id = test_mod_id("kbar"), .name = "Kelvors Bar", .folders = {"KelvorsBar*"}};
  CatalogMod baz{.id = test_mod_id("kbaz"), .name = "Kelvors Baz", .folders = {"KelvorsBaz"}};
  Latest baz_release{.version = "0.4.0"};
  baz_release.companion = Companion{.version = "0.9.0", .module = "bazcomp", .page = stopped_page};
  load({CatalogEntry{foo, foo_release}, CatalogEntry{bar, std::nullopt}, CatalogEntry{baz, baz_release}});

  // The line break is trimmed before the version is printed.
  write_text(companion_path(state.data_dir, "kfoo") / ".version", "1.2.0+standalone\n");
  std::string log;
  for (int i = 1; i <= 39; ++i) log += "line " + std::to_string(i) + "\n\n";
  // This path is not under the test's home folder, so shortening home to ~ would not be enough:
  // the name itself has to be replaced.
  log += "saved /Users/kelvorfan/Documents/brain.bin\n";
  write_text(companion_log_path(state.data_dir, "kfoo"), log);
  companions.manager->notes.value["kfoo"] = "restarted after it stopped";
  companions.manager->last_exits.value["kfoo"] =
      LastExit{"exited with code 1", {"Traceback (most recent call last):", "ValueError: bad model"}, false};

  const std::string text = run("Up to date");
  EXPECT_EQ(text, with_value(kGolden, "page", page));
  // Building the report also copies it. One entry in the list proves a single copy with the same
  // text as the answer.
  EXPECT_EQ(shell.clipboard(), std::vector<std::string>{text});
  EXPECT_EQ(game_checks, 1);
  // The running companion was asked once for its brain; the stopped one never.
  EXPECT_EQ(companion_page.count("/api/status"), 1u);
}

// With nothing to tell, the lines for AddOns, found installs, mods and the last run are left out
// instead of being printed empty. No game tree is made here, so the search finds no install.
TEST_F(DiagnosticsTest, BeforeAnyCatalogLoadWithNoGameFolder) {
  game_running = true;  // also what a check that cannot tell answers
  const std::string expected =
      "Kelvor's Mods 0.1.23 (Stable), Debian GNU/Linux 12 (bookworm) x86_64 [linux-x86_64]\n"
      "Settings folder: ~/.local/share/com.kelvorsmods.app\n"
      "Data folder: ~/.local/share/com.kelvorsmods.app\n"
      "One window program: the data folder's lock, no session bus\n"
      "Game running: yes\n"
      "Game folder: not set\n"
      "Catalog: https://mods.example.test/catalog.json\n"
      "Last catalog fetch: not yet\n";
  EXPECT_EQ(run(), expected);
  // An empty update status still gets its line.
  EXPECT_EQ(run(""),
            "Kelvor's Mods 0.1.23 (Stable), Debian GNU/Linux 12 (bookworm) x86_64 [linux-x86_64]\n"
            "App update check: \n"
            "Settings folder: ~/.local/share/com.kelvorsmods.app\n"
            "Data folder: ~/.local/share/com.kelvorsmods.app\n"
            "One window program: the data folder's lock, no session bus\n"
            "Game running: yes\n"
            "Game folder: not set\n"
            "Catalog: https://mods.example.test/catalog.json\n"
            "Last catalog fetch: not yet\n");
  // The command itself: a missing or null appUpdate gives no update line.
  sources = real_diagnostics_sources();
  for (const json& args : {json::object(), json{{"appUpdate", nullptr}}}) {
    auto reply = diagnostics_command(state, catalog, services, args);
    // The reply is read as a string next, which needs a successful result.
    ASSERT_TRUE(reply.ok());
    // The fixture's sources are not passed to this command, so the check looks at the one line
    // that does not depend on the machine.
    EXPECT_EQ(reply->get<std::string>().find("App update check"), std::string::npos);
  }
}

// The folder is never created, so its name is the sole clue: the flavor is marked as a guess, and
// version, interface and product become ?. With no AddOns to read, kfoo counts 0 folders while its
// offered version still shows.
TEST_F(DiagnosticsTest, ADeletedGameFolderIsMissingAndNothingCountsAsInstalled) {
  set_game_dir(home / "Games/_classic_beta_");
  CatalogMod foo{.id = test_mod_id("kfoo"), .name = "Kelvors Foo", .folders = {"KelvorsFoo"}};
  load({CatalogEntry{foo, Latest{.version = "2.1.0"}}});

  const std::string text = run();
  EXPECT_NE(text.find("\nGame folder: ~/Games/_classic_beta_ (MISSING) -> Forever (by folder name) version ? "
                      "interface ? product ?\nAddOns folder: missing\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nMod kfoo: installed - (0 folders), offered 2.1.0\n"), std::string::npos) << text;
}

// A game on a second disk that the desktop mounted: the text is pasted in public, so the user name
// in the mount point goes as it does in a home folder.
TEST_F(DiagnosticsTest, AGameOnAMountedDiskNamesNoUser) {
  // Neither path lies under home, so the name must be found as a path part. The rest of the path
  // stays readable.
  const std::pair<std::string, std::string> cases[] = {
      {"/media/kelvorfan/Games/World of Warcraft/_classic_beta_", "/media/~/Games/World of Warcraft/_classic_beta_"},
      {"/run/media/kelvorfan/Games/World of Warcraft/_classic_beta_",
       "/run/media/~/Games/World of Warcraft/_classic_beta_"},
  };
  for (const auto& [game_dir, shown] : cases) {
    SCOPED_TRACE(game_dir);
    set_game_dir(game_dir);
    const std::string text = run();
    EXPECT_NE(text.find("\nGame folder: " + shown +
                        " (MISSING) -> Forever (by folder name) version ? "
                        "interface ? product ?\n"),
              std::string::npos)
        << text;
    // The name must not slip through on another line either.
    EXPECT_EQ(text.find("kelvorfan"), std::string::npos) << text;
  }
}

TEST_F(DiagnosticsTest, ACompanionThatRunsUnderPythonNamesTheVersionFound) {
  const fs::path python = tmp.path() / "fake-python";
  // Stands in for an interpreter: whatever arguments it gets, it prints a version and then a path.
  // The version reaches the report.
  write_text(python, "#!/bin/sh\necho 3.12.4\necho /usr/bin/python3\n");
  // Without the execute permission the script could not be started and the report would say "no
  // Python".
  fs::permissions(python, fs::perms::owner_all);
  CompanionConfig config;
  config.python.variable = "KM_DIAGNOSTICS_TEST_NO_PYTHON";
  // The variable stays unset, so the script is the one candidate.
  config.python.files = [python] { return std::vector<std::string>{python.string()}; };
  companions.manager = std::make_shared<CompanionManager>(std::move(config));

  CatalogMod baz{.id = test_mod_id("kbaz"), .name = "Kelvors Baz", .folders = {"KelvorsBaz"}};
  Latest release{.version = "0.4.0"};
  // No builds are offered, so the companion runs under Python, and the closed page makes it count
  // as stopped.
  release.companion = Companion{.version = "0.9.0", .module = "bazcomp", .page = closed_page()};
  load({CatalogEntry{baz, release}});
  EXPECT_NE(run().find("\n  companion 0.9.0: installed -, stopped, Python 3.12.4\n"), std::string::npos);
}

// What keeps the window program the only one: a lock the start could not take is said with its
// reason, and so is a start that has neither.
TEST_F(DiagnosticsTest, SaysWhatKeepsItTheOnlyWindowProgram) {
  const std::string lock_problem = "could not lock " + (home / "data/instance.lock").string() +
                                   ": Function not implemented (os error 38); another copy of the app could start "
                                   "beside this one";
  // The reason is quoted in full, but the home folder inside it is shortened like any other path
  // in the report.
  const std::string shown_problem =
      "could not lock ~/data/instance.lock: Function not implemented (os error 38); another copy of the app could "
      "start beside this one";
  struct Case {
    bool app_id_owned;
    std::optional<std::string> lock_problem;
    std::string line;
  };
  // The four combinations of the two guards. The reason for a failed lock is given whether or not
  // the bus id makes up for it; with neither, the line says NOT KEPT.
  const std::vector<Case> cases = {
      {true, std::nullopt, "One window program: the data folder's lock, the session bus's id"},
      {false, std::nullopt, "One window program: the data folder's lock, no session bus"},
      {true, lock_problem, "One window program: the session bus's id only (" + shown_problem + ")"},
      {false, lock_problem, "One window program: NOT KEPT: " + shown_problem + ", and no session bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both fields are set in each round, so no row inherits a value from the one before.
    state.app_id_owned = c.app_id_owned;
    state.instance_lock_problem = c.lock_problem;
    // The line breaks on both sides make this a match of the whole line, so extra text at its end
    // would fail.
    EXPECT_NE(run().find("\n" + c.line + "\n"), std::string::npos) << run();
  }
}

TEST_F(DiagnosticsTest, TheCatalogFetchLineGivesTheSignedAge) {
  struct Case {
    CatalogFetch fetch;
    const char* line;
  };
  // `now` is unsigned, so a fetch time 5 seconds ahead, as after a clock change, needs signed
  // arithmetic: it must read -5 and not a huge number. Long ages stay in seconds: one hour is 3600
  // s.
  const std::vector<Case> cases = {
      {{now, std::nullopt}, "Last catalog fetch: ok, 0 s ago"},
      {{now - 3600, "Could not reach the mod catalog. connection refused"},
       "Last catalog fetch: FAILED 3600 s ago: Could not reach the mod catalog. connection refused"},
      {{now + 5, std::nullopt}, "Last catalog fetch: ok, -5 s ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    catalog.last_fetch = c.fetch;
    EXPECT_NE(run().find(std::string("\n") + c.line + "\n"), std::string::npos);
  }
}

// Copying is an extra: neither a refusing clipboard nor a missing shell may change the answer or
// turn it into an error.
TEST_F(DiagnosticsTest, AClipboardThatRefusesStillGetsTheFullAnswer) {
  shell.clipboard_result = err("no clipboard");
  const std::string text = run();
  EXPECT_TRUE(text.starts_with("Kelvor's Mods 0.1.23 (Stable)"));
  EXPECT_TRUE(text.ends_with("Last catalog fetch: not yet\n"));
  // The fake shell records the text even when it answers with an error, which proves that the copy
  // was tried.
  EXPECT_EQ(shell.clipboard(), std::vector<std::string>{text});

  // The report must test the pointer before copying, as there is no shell to call now.
  state.shell = nullptr;  // no window at all
  EXPECT_EQ(run(), text);
}

}  // namespace
}  // namespace km::app_diagnostics_tests
