#include "updates/update_alerts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/app_state.h"
#include "core/files.h"
#include "core/settings.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using Notification = testing::FakeShell::Notification;

// `shell` is passed to the state by pointer, so it is declared before `state` and destroyed after
// it.
class UpdateAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::set_up_test_state(state, tmp.path() / "data", {.shell = &shell}); }

  // The game check the alerts make; counts its calls.
  GameRunningCheck game(bool running) {
    // The returned check captures `this` to raise the counter, so it must not outlive the fixture.
    return [this, running](AppState&) {
      ++game_checks;
      return running;
    };
  }
  Settings saved_settings() {
    auto bytes = read_file_bytes(state.settings_dir / "settings.json");
    // A file that cannot be read gives default settings, the same as one with nothing announced.
    // Tests that need to know no save took place look for the file itself.
    if (!bytes.ok()) return Settings{};
    return parse_settings(*bytes).value();
  }
  // The body is the wording for a window that is not in front.
  static Notification ready(const std::string& name, const std::string& version) {
    return {name + " " + version + " is ready", "Open Kelvor's Mods to update."};
  }

  testing::TempDir tmp;
  testing::FakeShell shell;
  AppState state;
  int game_checks = 0;
};

// kfoo stands before kbar, the reverse of their order in the `notified` map, so showing them in
// map order instead of list order would fail the tests.
const std::vector<Pending> kTwoFresh = {{"kfoo", "Kelvors Foo", "2.0.0"}, {"kbar", "Kelvors Bar", "1.1.0-beta.2"}};

TEST_F(UpdateAlertsTest, EmptyPendingClearsTheBadgeAndTouchesNothing) {
  ASSERT_TRUE(save_settings(state, Settings{}).ok());
  const fs::path file = state.settings_dir / "settings.json";
  const std::string bytes_before = read_file_bytes(file).value();
  // The write time is compared as well as the bytes, because a save of unchanged settings would
  // leave the bytes equal.
  const auto time_before = fs::last_write_time(file);

  EXPECT_EQ(update_alerts(state, {}, game(false)).value(), 0u);
  // A cleared badge is an empty optional, not a count of 0.
  EXPECT_EQ(shell.badges(), (std::vector<std::optional<uint64_t>>{std::nullopt}));
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_EQ(game_checks, 0);
  EXPECT_EQ(read_file_bytes(file).value(), bytes_before);
  EXPECT_EQ(fs::last_write_time(file), time_before);

  // The page's command answers the count as a JSON number.
  EXPECT_EQ(update_alerts_command(state, json{{"pending", json::array()}})->dump(), "0");
}

TEST_F(UpdateAlertsTest, TwoFreshItemsGiveTwoNotificationsInOrderAndAreRemembered) {
  auto shown = update_alerts(state, kTwoFresh, game(false));
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(*shown, 2u);
  EXPECT_EQ(shell.badges(), (std::vector<std::optional<uint64_t>>{2}));
  EXPECT_EQ(shell.notifications(),
            (std::vector<Notification>{ready("Kelvors Foo", "2.0.0"), ready("Kelvors Bar", "1.1.0-beta.2")}));
  const std::map<std::string, std::string> announced = {{"kbar", "1.1.0-beta.2"}, {"kfoo", "2.0.0"}};
  EXPECT_EQ(settings_snapshot(state).notified, announced);
  EXPECT_EQ(saved_settings().notified, announced);

  // Announced once: the next call still counts them on the badge but shows nothing.
  EXPECT_EQ(update_alerts(state, kTwoFresh, game(false)).value(), 0u);
  EXPECT_EQ(shell.badges().back(), std::optional<uint64_t>(2));
  EXPECT_EQ(shell.notifications().size(), 2u);
  // Still 1 after two calls: with nothing fresh to announce, the second call does not ask about
  // the game.
  EXPECT_EQ(game_checks, 1);

  // A newer version of one of them is fresh again; an unrelated entry stays.
  EXPECT_EQ(update_alerts(state, {{"kfoo", "Kelvors Foo", "2.0.1"}, kTwoFresh[1]}, game(false)).value(), 1u);
  EXPECT_EQ(shell.notifications().back(), ready("Kelvors Foo", "2.0.1"));
  EXPECT_EQ(saved_settings().notified,
            (std::map<std::string, std::string>{{"kbar", "1.1.0-beta.2"}, {"kfoo", "2.0.1"}}));
}

// A notification posted while the window is open and in front does not send the player to open it;
// each call asks once, so a window brought forward between two calls changes the next one's words.
TEST_F(UpdateAlertsTest, TheBodySaysWhatIsTrueWithTheWindowInFrontOrNot) {
  const std::pair<bool, std::string> cases[] = {{false, "Open Kelvor's Mods to update."},
                                                {true, "Press Update on its card to install it."},
                                                {false, "Open Kelvor's Mods to update."}};
  int round = 0;
  for (const auto& [in_front, body] : cases) {
    SCOPED_TRACE(in_front);
    shell.window_in_front = in_front;
    // Each round needs a new version (2.0.1, 2.0.2, 2.0.3), or the items would count as announced
    // and the call would give 0 instead of 2.
    const std::string version = "2.0." + std::to_string(++round);
    ASSERT_EQ(
        update_alerts(state, {{"kfoo", "Kelvors Foo", version}, {"kbar", "Kelvors Bar", version}}, game(false)).value(),
        2u);
    const std::vector<Notification> shown = shell.notifications();
    // Guards the `end() - 2` below, which needs at least two elements.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(std::vector<Notification>(shown.end() - 2, shown.end()),
              (std::vector<Notification>{{"Kelvors Foo " + version + " is ready", body},
                                         {"Kelvors Bar " + version + " is ready", body}}));
  }
}

TEST_F(UpdateAlertsTest, VersionsCompareAsTextsAndARepeatedIdKeepsTheLaterVersion) {
  // "v2.0.0" and "2.0.0" differ as text, so the first item is fresh. The second, 2.0.1, is fresh
  // too, and being last in the list it is the one remembered.
  state.settings.notified = {{"kfoo", "v2.0.0"}};
  const std::vector<Pending> pending = {{"kfoo", "Kelvors Foo", "2.0.0"}, {"kfoo", "Kelvors Foo", "2.0.1"}};
  EXPECT_EQ(update_alerts(state, pending, game(false)).value(), 2u);
  EXPECT_EQ(shell.notifications(),
            (std::vector<Notification>{ready("Kelvors Foo", "2.0.0"), ready("Kelvors Foo", "2.0.1")}));
  EXPECT_EQ(saved_settings().notified, (std::map<std::string, std::string>{{"kfoo", "2.0.1"}}));
}

TEST_F(UpdateAlertsTest, NothingIsAnnouncedWhenSwitchedOffOrAlreadyAnnounced) {
  state.settings.notify_updates = false;
  EXPECT_EQ(update_alerts(state, kTwoFresh, game(false)).value(), 0u);
  EXPECT_EQ(shell.badges(), (std::vector<std::optional<uint64_t>>{2}));

  state.settings.notify_updates = true;
  // Filled in by hand, since the switched-off call recorded nothing; with the switch back on, this
  // record alone keeps the items quiet.
  state.settings.notified = {{"kbar", "1.1.0-beta.2"}, {"kfoo", "2.0.0"}};
  EXPECT_EQ(update_alerts(state, kTwoFresh, game(false)).value(), 0u);
  EXPECT_EQ(shell.badges(), (std::vector<std::optional<uint64_t>>{2, 2}));

  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_EQ(game_checks, 0);
  EXPECT_FALSE(fs::exists(state.settings_dir / "settings.json"));
}

TEST_F(UpdateAlertsTest, WhileTheGameRunsNothingIsShownOrSavedUntilItCloses) {
  EXPECT_EQ(update_alerts(state, kTwoFresh, game(true)).value(), 0u);
  EXPECT_EQ(shell.badges(), (std::vector<std::optional<uint64_t>>{2}));
  EXPECT_TRUE(shell.notifications().empty());
  // Nothing may be remembered here, or the call after the game closes would find no fresh items
  // and the two alerts would be lost.
  EXPECT_TRUE(settings_snapshot(state).notified.empty());
  EXPECT_FALSE(fs::exists(state.settings_dir / "settings.json"));

  EXPECT_EQ(update_alerts(state, kTwoFresh, game(false)).value(), 2u);
  EXPECT_EQ(shell.notifications().size(), 2u);
}

TEST_F(UpdateAlertsTest, AFailedSaveFailsAfterTheNotificationsAndAnnouncesAgainNextTime) {
  // The settings folder cannot be made: a file stands where its parent should be.
  std::ofstream(tmp.path() / "blocked") << "x";
  // Set after SetUp has prepared the state, so just the later save meets the blocked path.
  state.settings_dir = tmp.path() / "blocked" / "data";

  for (size_t call = 1; call <= 2; ++call) {
    auto shown = update_alerts(state, kTwoFresh, game(false));
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "Not a directory (os error 20)");
    // The total is 2 after the first call and 4 after the second: the failed save leaves
    // `notified` empty in memory, so both items are fresh again.
    EXPECT_EQ(shell.notifications().size(), 2 * call);
    EXPECT_TRUE(settings_snapshot(state).notified.empty());
  }
}

}  // namespace
}  // namespace km
