/*
 * Checks the JSON that report_targets answers: the installed mods as id, name and version, whether
 * the game runs, and the last crash. The three parts are independent, so a missing game folder
 * empties the mod list but leaves the other two intact. The comparisons use the dumped text and
 * therefore also fix the order of the keys.
 */
#include "reports/report_targets.h"

#include <gtest/gtest.h>

#include "report_test_support.h"

namespace km {
namespace {

using km::testing::catalog_mod;
using km::testing::ReportTestState;

TEST(ReportTargets, ListsTheInstalledCatalogModsInCatalogOrder) {
  ReportTestState fixture;
  fixture.make_game_folder();
  const CatalogMod alpha = catalog_mod("alpha", "Alpha");
  const CatalogMod beta = catalog_mod("beta", "Beta");
  const CatalogMod gamma = catalog_mod("gamma", "Gamma");
  // Beta enters the catalog but is never installed, so it must be absent from the answer without
  // disturbing the order of the others.
  for (const CatalogMod& mod : {alpha, beta, gamma}) fixture.add_to_catalog(mod);
  fixture.install(alpha, "1.2.0");
  fixture.install(gamma, "3.0-beta");

  auto answer = report_targets(fixture.state, fixture.catalog, fixture.lister);
  EXPECT_EQ(
      answer.dump(),
      R"({"mods":[["alpha","Alpha","1.2.0"],["gamma","Gamma","3.0-beta"]],"game_running":false,"last_crash":null})");
}

// The function returns plain JSON and no Result, so a problem with the game folder can show only
// as an empty list.
TEST(ReportTargets, NeverFailsAndStillAnswersTheGameAndTheCrash) {
  ReportTestState fixture;
  fixture.add_to_catalog(catalog_mod("alpha", "Alpha"));
  fixture.game_is(true);
  fixture.state.last_crash = LastCrash{"panic", "Kelvor's Mods 0.1.23 crashed\nat x.cpp:1"};

  // No game folder set.
  auto answer = report_targets(fixture.state, fixture.catalog, fixture.lister);
  EXPECT_EQ(
      answer.dump(),
      R"({"mods":[],"game_running":true,"last_crash":{"kind":"panic","details":"Kelvor's Mods 0.1.23 crashed\nat x.cpp:1"}})");

  // A game folder that is gone.
  fixture.state.settings.game_dir = (fixture.tmp.path() / "gone").string();
  fixture.state.last_crash =
      LastCrash{"unclean", "The app did not close normally last time (run marker: 0.1.23 pid 7)."};
  answer = report_targets(fixture.state, fixture.catalog, fixture.lister);
  EXPECT_EQ(
      answer.dump(),
      R"({"mods":[],"game_running":true,"last_crash":{"kind":"unclean","details":"The app did not close normally last time (run marker: 0.1.23 pid 7)."}})");
}

}  // namespace
}  // namespace km
