/*
 * Checks the JSON that companion_status_command returns for a catalog id, and the status that
 * companion_status_of builds from the manager's tables. A command test offers a companion in the
 * catalog, arranges the disk, port or Python state it wants reported, then compares the whole
 * reply as text, so key order and nulls count too. Ports, listeners and child processes are real,
 * while the manager gets a manual clock. The last test goes round the command and the catalog and
 * fills the manager's tables by hand.
 */
#include "companion/companion_status.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "catalog/catalog.h"
#include "catalog/catalog_fixtures.h"
#include "catalog/catalog_state.h"
#include "companion/companion_launch.h"
#include "companion/companion_state.h"
#include "companion/companion_stop.h"
#include "companion_fixtures.h"
#include "core/app_state.h"
#include "support/test_app_state.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::RawListener;

// The brain part of a reply when no companion page answers as ours. It is pasted into the expected
// texts unparsed, so its key order has to match the reply's exactly.
const std::string kOffBrainText =
    R"({"mode":"off","state":"off","progress":null,"model":null,"ready":false,"error":null})";

class CompanionStatusCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_up_test_state(state, root.path() / "data", {.http = true});
    use_manager(testing::test_config(clock));
  }
  // Replaces the manager that SetUp made, so a test wanting another config calls this before
  // status(). Caches and tables belong to the manager, so the new one starts without what the old
  // one had learned.
  void use_manager(CompanionConfig config) {
    companions.manager = std::make_shared<CompanionManager>(std::move(config));
  }
  // Makes this companion the whole catalog, replacing what an earlier call offered. The release is
  // 2.0 while the replies expect "available_version":"1.0", which shows that the companion's own
  // version is reported and not the release's.
  void offer(const Companion& companion) {
    CatalogMod mod{.id = test_mod_id("kfoo")};
    Latest release;
    release.version = "2.0";
    release.companion = companion;
    std::lock_guard lock(catalog.entries_mutex);
    catalog.entries = {CatalogEntry{mod, release}};
  }
  // The command's reply as the page gets it.
  std::string status(const std::string& id = "kfoo") {
    const Result<ordered_json> reply = companion_status_command(state, catalog, companions, json{{"id", id}});
    // Failures become text with a prefix, so a test can compare either outcome as one string.
    if (!reply.ok()) return "error: " + reply.error();
    return reply->dump();
  }
  std::string free_page() { return "http://127.0.0.1:" + std::to_string(testing::unused_port()); }

  // Declared first and so destroyed last, after the members that work with paths inside it.
  testing::TempDir root;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  AppState state;
  CatalogState catalog{testing::installed_state_not_read()};
  CompanionState companions;
};

TEST_F(CompanionStatusCommand, StoppedWithABuild) {
  Companion companion = testing::fake_companion(free_page());
  // With a build for this platform the companion runs without Python: the reply has needs_python
  // false, and python and python_problem are both null.
  companion.builds["linux-x86_64"] =
      CompanionBuild{"https://example.invalid/b.zip", std::string(64, 'b'), "bin/run", {}, {}};
  offer(companion);
  // The file ends in a newline, but the expected installed_version is "1.0+standalone" without it,
  // so the text is trimmed when read.
  testing::write_text(fs::path(state.data_dir) / "companion/kfoo/.version", "1.0+standalone\n");
  EXPECT_EQ(status(), R"({"python":null,"python_problem":null,"installed_version":"1.0+standalone",)"
                      R"("available_version":"1.0","running":false,"ours":false,"page":")" +
                          companion.page +
                          R"(","port_taken_by":null,"needs_python":false,"last_exit":null,"note":null,)"
                          R"("restarting":false,"starting":false,"brain":)" +
                          kOffBrainText + "}");
}

TEST_F(CompanionStatusCommand, NoPythonAndUnknownIds) {
  // The empty second argument leaves the manager no Python to find. This companion has no build
  // added, so Python is needed and the reply carries the problem text.
  use_manager(testing::test_config(clock, {}));
  const Companion companion = testing::fake_companion(free_page());
  offer(companion);
  EXPECT_EQ(status(), R"({"python":null,"python_problem":"Python 3.10 or newer is not installed, so the companion )"
                      R"(cannot run. Get it from python.org, then come back.","installed_version":null,)"
                      R"("available_version":"1.0","running":false,"ours":false,"page":")" +
                          companion.page +
                          R"(","port_taken_by":null,"needs_python":true,"last_exit":null,"note":null,)"
                          R"("restarting":false,"starting":false,"brain":)" +
                          kOffBrainText + "}");
  // Only kfoo was offered, so another id is an error naming that id, not a reply full of nulls.
  EXPECT_EQ(status("other"), "error: other is not in the catalog");
}

// A foreign page is named by its title, cut from 70 to 60 characters, or as "another program" when
// it has none. Neither case counts as running.
TEST_F(CompanionStatusCommand, PortTakenByATitledAndAnUntitledProgram) {
  RawListener titled("HTTP/1.0 200 OK\r\n\r\n<title>" + std::string(70, 'P') + "</title>");
  RawListener untitled("HTTP/1.0 200 OK\r\n\r\nhello");
  // The pairs hold pointers because an initializer list copies its elements, and the listeners
  // must stay the same objects with their open ports.
  for (auto [listener, taken_by] :
       {std::pair{&titled, std::string(60, 'P')}, std::pair{&untitled, std::string("another program")}}) {
    SCOPED_TRACE(taken_by);
    offer(testing::fake_companion(listener->page()));
    // The call comes before the comparison because it fills python_cache, which the expected text
    // then reads. Inside one EXPECT_EQ the order of the two would not be fixed.
    const std::string reply = status();
    EXPECT_EQ(reply,
              R"({"python":{"path":"/usr/bin/python3","version":")" +
                  companions.manager->python_cache.value["3.10"].lookup.info->version +
                  R"("},"python_problem":null,"installed_version":null,"available_version":"1.0",)"
                  R"("running":false,"ours":false,"page":")" +
                  listener->page() + R"(","port_taken_by":")" + taken_by +
                  R"(","needs_python":true,"last_exit":null,"note":null,"restarting":false,"starting":false,"brain":)" +
                  kOffBrainText + "}");
  }
}

// A companion that the manager did not start but whose page answers as ours gives running true and
// ours false, and its brain is fetched instead of the default one.
TEST_F(CompanionStatusCommand, StartedOutsideAndAnsweringAsOursIsAskedForItsBrain) {
  const fs::path record = root.path() / "outside.json";
  const std::string page = free_page();
  SpawnSpec outside;
  outside.program = "/usr/bin/python3";
  // The last colon is the one before the port; the first belongs to "http:".
  outside.arguments = {"-m",       "fake_companion", "--port",     page.substr(page.rfind(':') + 1),
                       "--record", record.string(),  "--max-life", "30"};
  outside.environment = {{"PYTHONPATH", testing::fake_companion_source()}};
  auto started = spawn_process(outside);
  ASSERT_TRUE(started.ok());
  ChildProcess child = std::move(started).value();
  // The record shows that the child is up. Asking for the status earlier could find the port still
  // free.
  ASSERT_FALSE(testing::wait_for_record(record).is_null());

  offer(testing::fake_companion(page));
  // The reply has to be taken while the child still serves its page, so the kill comes after it.
  const std::string reply = status();
  child.kill_group_and_reap();
  const std::string python = companions.manager->python_cache.value["3.10"].lookup.info->version;
  EXPECT_EQ(
      reply,
      R"({"python":{"path":"/usr/bin/python3","version":")" + python +
          R"("},"python_problem":null,"installed_version":null,"available_version":"1.0",)"
          R"("running":true,"ours":false,"page":")" +
          page +
          R"(","port_taken_by":null,"needs_python":true,"last_exit":null,"note":null,"restarting":false,)"
          R"("starting":false,"brain":{"mode":"local","state":"ready","progress":null,"model":"m1","ready":false,"error":null}})");
}

TEST(CompanionStatusOf, AFreshManagerKnowsNothingAndTablesShowThroughPerId) {
  testing::TempDir data;
  CompanionManager manager(testing::test_config());
  const Companion companion = testing::fake_companion("http://127.0.0.1:" + std::to_string(testing::unused_port()));
  CompanionStatus fresh = companion_status_of(manager, data.path(), "kfoo", companion);
  EXPECT_FALSE(fresh.running);
  EXPECT_FALSE(fresh.last_exit.has_value());
  EXPECT_FALSE(fresh.note.has_value());
  EXPECT_FALSE(fresh.restarting);
  EXPECT_EQ(fresh.page, companion.page);

  // The tables are written without their mutexes, which is fine here because no other thread uses
  // this manager.
  manager.last_exits.value["kfoo"] = LastExit{"exited with code 3", {"line"}, false};
  manager.notes.value["kfoo"] = "a note";
  // Having an entry is not enough for restarting to be true, since a watched companion that is
  // running has one too. This entry also has its times filled in.
  manager.restart_specs.value["kfoo"] = RestartSpec{companion, {}, std::nullopt, manager.now(), manager.now()};
  CompanionStatus kept = companion_status_of(manager, data.path(), "kfoo", companion);
  // The JSON order is reason, clean, tail, while the LastExit initializer above goes reason, tail,
  // clean.
  EXPECT_EQ(last_exit_json(*kept.last_exit).dump(), R"({"reason":"exited with code 3","clean":false,"tail":["line"]})");
  EXPECT_EQ(kept.note, "a note");
  EXPECT_TRUE(kept.restarting);
  // Same manager and same companion under another id: kfoo's entries must not show through.
  CompanionStatus other = companion_status_of(manager, data.path(), "kbar", companion);
  EXPECT_FALSE(other.last_exit.has_value());
  EXPECT_FALSE(other.restarting);
}

}  // namespace
}  // namespace km
