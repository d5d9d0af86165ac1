/*
 * Changes a setting in the middle of update_alerts and checks that neither writer undoes the
 * other. The game check, passed in as a callback, is where the two meet.
 */
#include "app/app_commands.h"

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/files.h"
#include "core/settings.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"
#include "updates/update_alerts.h"

namespace km {
namespace {

// A settings switch the page flips while the update alerts wait for their game check.
TEST(UpdateAlertsWithASettingsSwitch, AChangeMadeDuringTheGameCheckSurvives) {
  testing::TempDir tmp;
  testing::FakeShell shell;
  AppState state;
  testing::set_up_test_state(state, tmp.path() / "data", {.shell = &shell});
  const std::vector<Pending> two_fresh = {{"kfoo", "Kelvors Foo", "2.0.0"}, {"kbar", "Kelvors Bar", "1.1.0-beta.2"}};

  // Runs inside update_alerts, so the command must be able to take what it needs there. Answering
  // false lets the alerts go ahead.
  auto beta_switched_meanwhile = [&](AppState& s) {
    EXPECT_EQ(set_beta_command(s, json{{"on", true}})->dump(), "true");
    return false;
  };
  EXPECT_EQ(update_alerts(state, two_fresh, beta_switched_meanwhile).value(), 2u);
  auto bytes = read_file_bytes(state.settings_dir / "settings.json");
  const Settings saved = bytes.ok() ? parse_settings(*bytes).value() : Settings{};
  // Memory and disk are both checked: a stale copy written back could lose beta in either.
  for (const Settings& settings : {settings_snapshot(state), saved}) {
    EXPECT_TRUE(settings.beta);
    EXPECT_EQ(settings.notified.size(), 2u);
  }
}

}  // namespace
}  // namespace km
