// The diagnostics' lines about each catalog mod, from what the report services answer of its
// folders and its companion. The real services are tested where the application joins them, in
// tests/app.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "catalog/catalog_state.h"
#include "core/app_state.h"
#include "report_test_support.h"
#include "reports/diagnostics.h"

namespace km {
namespace {

using km::testing::catalog_mod;
using km::testing::ReportTestState;

// The text from the first mod line on, with every source outside the mods fixed.
class DiagnosticsLines : public ::testing::Test {
 protected:
  // Everything that could vary by machine or time is replaced by fixed answers, so the text
  // depends on what a test puts into the fixture. GoogleTest builds a new fixture for each test,
  // so both call records start empty.
  DiagnosticsLines() {
    sources.game_running = [](AppState&) { return false; };
    sources.game_folders = [] { return std::vector<std::filesystem::path>{}; };
    sources.system_text = [] { return std::string("Linux"); };
    sources.now_seconds = [] { return uint64_t{0}; };
    services.mod_folder_count = [this](const AddonPaths& paths, const CatalogMod& mod) {
      counted_in.push_back(paths.addons_dir);
      // at() throws for an unknown id, so once there is a game folder each mod added needs an
      // entry in folder_counts.
      return folder_counts.at(mod.id.str());
    };
    services.companion = [this](AppState&, const ModId& mod_id, const Companion&) -> std::optional<DiagnosedCompanion> {
      asked.push_back(mod_id.str());
      const auto found = companions.find(mod_id.str());
      // No answer differs from an empty DiagnosedCompanion: the first leaves the companion's lines
      // out, the second prints it as stopped with its brain off.
      if (found == companions.end()) return std::nullopt;
      return found->second;
    };
  }

  // The order of the calls is the catalog order, and the mod lines follow it.
  void add(const CatalogMod& mod, std::optional<Latest> latest) {
    std::lock_guard lock(fixture.catalog.entries_mutex);
    fixture.catalog.entries.push_back(CatalogEntry{mod, std::move(latest)});
  }
  // Each call builds the text anew and so adds to counted_in and asked again; check those before a
  // second call.
  std::string mod_lines() {
    const std::string text = diagnostics_text(fixture.state, fixture.catalog, services, std::nullopt, sources);
    // The line break in the search ties the match to the start of a line, and first + 1 then skips
    // it. Without a match the whole text is returned, so the failed comparison shows what was
    // there.
    const size_t first = text.find("\nMod ");
    return first == std::string::npos ? "no mod line in:\n" + text : text.substr(first + 1);
  }

  ReportTestState fixture;
  DiagnosticsSources sources;
  ReportServices services;
  std::map<std::string, size_t> folder_counts;
  std::map<std::string, DiagnosedCompanion> companions;
  std::vector<std::filesystem::path> counted_in;
  std::vector<std::string> asked;
};

// Three mods cover the combinations: kfoo is installed and its companion runs, kbar has no release
// and so no companion, and kbaz has a release but is not installed.
TEST_F(DiagnosticsLines, EachModShowsItsFoldersAndWhatItsCompanionIsDoing) {
  const std::filesystem::path flavor = fixture.make_game_folder();
  const CatalogMod foo = catalog_mod("kfoo", "KelvorsFoo");
  const CatalogMod bar = catalog_mod("kbar", "KelvorsBar");
  const CatalogMod baz = catalog_mod("kbaz", "KelvorsBaz");
  fixture.install(foo, "2.0.0");
  folder_counts = {{"kfoo", 1}, {"kbar", 2}, {"kbaz", 0}};

  Latest foo_release{.version = "2.1.0"};
  foo_release.companion = Companion{.version = "1.3.0", .module = "quorral", .page = "http://127.0.0.1:1/"};
  Latest baz_release{.version = "0.4.0"};
  baz_release.companion = Companion{.version = "0.9.0", .module = "bazcomp", .page = "http://127.0.0.1:2/"};
  add(foo, foo_release);
  add(bar, std::nullopt);
  add(baz, baz_release);
  // The installed version differs from the 1.3.0 on offer, so the two cannot be mixed up in the
  // line. Its "+standalone" ending is what adds "standalone build".
  companions["kfoo"] = DiagnosedCompanion{.installed_version = "1.2.0+standalone",
                                          .running = true,
                                          .page = "http://127.0.0.1:1/",
                                          .brain_mode = "local",
                                          .brain_state = "downloading",
                                          .brain_model = "m1",
                                          .brain_progress = 42,
                                          .note = "restarted after it stopped",
                                          .last_exit_reason = "exited with code 1",
                                          .last_exit_tail = {"Traceback (most recent call last):", "bad model"},
                                          .log_tail = {"line 38", "line 39"}};
  // The fields left unset show the fallbacks: "-" for a missing version, model or progress, and
  // "off" for mode and state. An empty note, exit reason or log gives no line at all.
  companions["kbaz"] = DiagnosedCompanion{.needs_python = true};

  // The comparison runs to the end of the text, so an extra line after the last mod would fail it
  // as well.
  EXPECT_EQ(mod_lines(),
            "Mod kfoo: installed 2.0.0 (1 folders), offered 2.1.0\n"
            "  companion 1.3.0: installed 1.2.0+standalone, running at http://127.0.0.1:1/, standalone build\n"
            "  Kelvor's brain: mode local, state downloading, model m1, progress 42%\n"
            "  companion note: restarted after it stopped\n"
            "  companion last run exited with code 1; its last lines:\n"
            "    | Traceback (most recent call last):\n"
            "    | bad model\n"
            "  companion log, last lines:\n"
            "    | line 38\n"
            "    | line 39\n"
            "Mod kbar: installed - (2 folders), offered -\n"
            "Mod kbaz: installed - (0 folders), offered 0.4.0\n"
            "  companion 0.9.0: installed -, stopped, no Python\n"
            "  Kelvor's brain: mode off, state off, model -, progress -\n");
  // One count per mod, each in the same AddOns folder, whether or not the mod is installed or has
  // a release.
  EXPECT_EQ(counted_in, std::vector<std::filesystem::path>(3, flavor / "Interface" / "AddOns"));
  // Only mods whose release has a companion ask after it, in catalog order.
  EXPECT_EQ(asked, (std::vector<std::string>{"kfoo", "kbaz"}));

  // needs_python stays true, so a known version alone turns "no Python" into the version. The line
  // breaks around the searched text pin the whole line.
  companions["kbaz"].python_version = "3.12.4";
  EXPECT_NE(mod_lines().find("\n  companion 0.9.0: installed -, stopped, Python 3.12.4\n"), std::string::npos);
}

// Without a game folder the count is 0 and the counting service is not called; folder_counts is
// empty here, so a call would throw.
TEST_F(DiagnosticsLines, NoGameFolderCountsNoFoldersAndACompanionWithoutAnswerHasNoLines) {
  Latest release{.version = "0.4.0"};
  release.companion = Companion{.version = "0.9.0", .module = "bazcomp", .page = "http://127.0.0.1:2/"};
  add(catalog_mod("kbaz", "KelvorsBaz"), release);

  EXPECT_EQ(mod_lines(), "Mod kbaz: installed - (0 folders), offered 0.4.0\n");
  EXPECT_TRUE(counted_in.empty());
  // The companion is asked after even so, which shows that its lines are missing because of the
  // empty answer and not because the question was skipped.
  EXPECT_EQ(asked, std::vector<std::string>{"kbaz"});
}

}  // namespace
}  // namespace km
