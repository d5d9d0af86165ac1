// The companions as an application update reaches them through the real update services.
#include "app/real_update_services.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "companion/companion_manager.h"
#include "companion/companion_state.h"
#include "core/app_state.h"
#include "core/process.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"

namespace km {
namespace {

using testing::set_up_test_state;
using testing::TempDir;

TEST(RealUpdateServices, StopAllCompanionsStopsAndReapsEveryCompanionThisApplicationStarted) {
  TempDir tmp;
  AppState state;
  set_up_test_state(state, tmp.path() / "data");
  CompanionState companions;
  companions.manager = std::make_shared<CompanionManager>();
  // A companion this application started, in its own process group.
  auto started = spawn_process(SpawnSpec{.program = "/bin/sleep", .arguments = {"60"}});
  ASSERT_TRUE(started.ok()) << started.error();
  const pid_t companion = started->pid();
  companions.manager->children.value.emplace("mod", std::move(*started));

  real_update_services(state, companions).stop_all_companions();
  EXPECT_TRUE(companions.manager->stopping);
  EXPECT_EQ(::kill(companion, 0), -1);  // stopped and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST(RealUpdateServices, WithoutACompanionManagerThereIsNothingToStop) {
  TempDir tmp;
  AppState state;
  set_up_test_state(state, tmp.path() / "data");
  CompanionState companions;
  real_update_services(state, companions).stop_all_companions();
  EXPECT_EQ(companions.manager, nullptr);
}

}  // namespace
}  // namespace km
