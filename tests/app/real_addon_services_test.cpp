// The companion as the add-on commands reach it through the real add-on services.
#include <gtest/gtest.h>
#include <httplib.h>

#include "addons/addon_installed_state.h"
#include "addons/addons_commands.h"
#include "addons/addons_state.h"
#include "app/real_addon_services.h"
#include "archive/zip_writer.h"
#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
#include "companion/companion_fixtures.h"
#include "companion/companion_launch.h"
#include "companion/companion_state.h"
#include "companion/companion_stop.h"
#include "companion/companion_watchdog.h"
#include "core/app_state.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/sha256.h"
#include "support/test_app_state.h"
#include "support/test_mod_id.h"
#include "support/test_server.h"
#include "support/wait_until.h"

using km::testing::test_mod_id;

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

// The marker text makes archives differ in content and checksum, and once unpacked it tells which
// archive the installed files came from. The Python files are the fake companion's own, so the
// update can really be started.
std::string companion_zip(const std::string& marker) {
  const fs::path source = testing::fake_companion_source();
  return testing::make_zip({
      ZipEntry::file("fake_companion/__init__.py", testing::read_text(source / "fake_companion/__init__.py")),
      ZipEntry::file("fake_companion/__main__.py", testing::read_text(source / "fake_companion/__main__.py")),
      ZipEntry::file("marker.txt", marker),
  });
}

// SetUp serves the result of one call and publish() hashes that of another, so the bytes have to
// be the same each time or the mod's own checksum would not match.
std::string mod_zip() { return testing::make_zip({ZipEntry::file("KelvorsFoo/KelvorsFoo.toc", "## Version: 2.0\n")}); }

// Serves the release document, the mod zip and the companion zip.
class Downloads {
 public:
  Downloads()
      : server_([this](httplib::Server& http) {
          // One catch-all route looks the path up per request, so files can be added or replaced
          // after the server has started. A path not yet put gets a 404.
          http.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            // Requests are handled on the server's threads while the test's thread may be in
            // put().
            std::lock_guard lock(mutex_);
            auto found = files_.find(req.path);
            if (found == files_.end()) {
              res.status = 404;
              return;
            }
            res.set_content(found->second, "application/octet-stream");
          });
        }) {}
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  testing::TestServer server_;  // last: it stops before what its routes use is gone
};

// Installs run against a local download server, with companion version 1.0 already unpacked for
// "kfoo". A test calls publish() to offer 2.0 and start_old() if it needs a running process first.
class CompanionThroughCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_up_test_state(state, root.path() / "data", {.http = true});
    companions.manager = std::make_shared<CompanionManager>(testing::test_config());
    fs::create_directories(root.path() / "game");
    state.settings.game_dir = (root.path() / "game").string();
    mod.name = "Kelvors Foo";
    mod.latest = downloads.url("/release.json");
    mod.folders = {"KelvorsFoo"};
    downloads.put("/mod.zip", mod_zip());
    testing::install_fake_companion(state.data_dir, "kfoo", "1.0");
    // The record file is how a started process makes itself known: tests wait for it and read the
    // pid from it. They delete it between starts so that an old record is not taken for a new one.
    companion = testing::fake_companion("http://127.0.0.1:" + std::to_string(testing::unused_port()),
                                        {"--record", record().string(), "--max-life", "60"});
    companion.url = downloads.url("/companion.zip");
  }
  void TearDown() override {
    // Stops processes a test left running, even after a failed ASSERT. The manager may be null,
    // since one derived fixture resets it.
    if (companions.manager) stop_all_companions(*companions.manager, state.data_dir);
  }
  fs::path record() const { return root.path() / "record.json"; }

  // The release offers version 2.0 of the mod and of its companion, whose zip is `served`.
  void publish(const std::string& served, const std::string& expected_sha) {
    // The served bytes and the promised checksum are separate arguments, so a test can publish a
    // download that does not match.
    downloads.put("/companion.zip", served);
    // Works on a copy: the fixture's own companion keeps its old version and checksum for
    // start_old().
    Companion offered = companion;
    offered.version = "2.0";
    offered.sha256 = expected_sha;
    json document = {{"version", "2.0"},
                     {"url", downloads.url("/mod.zip")},
                     {"sha256", sha256_hex(mod_zip())},
                     {"companion",
                      {{"version", "2.0"},
                       {"url", offered.url},
                       {"sha256", offered.sha256},
                       {"module", offered.module},
                       {"page", offered.page},
                       {"args", offered.args}}}};
    downloads.put("/release.json", document.dump());
    // The catalog entry carries the same offer as the served document, so the install finds
    // version 2.0 in either place.
    Latest latest;
    latest.version = "2.0";
    latest.companion = offered;
    std::lock_guard lock(catalog.entries_mutex);
    catalog.entries = {CatalogEntry{mod, latest}};
  }
  // Returns the pid of the running companion, or -1 with a failed expectation and its log if no
  // record appeared.
  pid_t start_old() {
    EXPECT_TRUE(start_tracked_companion(*companions.manager, state.data_dir, "kfoo", companion, std::nullopt).ok());
    auto seen = testing::wait_for_record(record());
    EXPECT_FALSE(seen.is_null()) << testing::read_text(companion_log_path(state.data_dir, "kfoo"));
    // Removed so that the next wait_for_record() can only be met by a process started later.
    fs::remove(record());
    return seen.is_null() ? -1 : seen["pid"].get<int>();
  }

  testing::TempDir root;
  AppState state;
  CatalogState catalog{addon_installed_state()};
  CompanionState companions;
  Downloads downloads;
  CatalogMod mod{.id = test_mod_id("kfoo")};
  Companion companion;
  // Made before SetUp creates the manager, and tests replace or reset the manager later, so the
  // hooks have to look it up in `companions` when they run. The game check is fixed to false, so a
  // game running on the test machine cannot affect the result.
  AddonServices services = [this] {
    AddonServices s = real_addon_services(state, companions);
    s.game_running = [] { return false; };
    return s;
  }();
  AddonsState addons{services};
};

TEST_F(CompanionThroughCommands, InstallRestartsTheCompanionOnTheNewVersionAndUninstallStopsIt) {
  const std::string zip = companion_zip("new");
  publish(zip, sha256_hex(zip));
  // The companion has to be running before the install; the restart note and the check on the old
  // pid depend on it.
  const pid_t old_pid = start_old();
  addons.services = std::make_shared<const AddonServices>(services);
  auto reply = install_mod_command(state, catalog, addons, json{{"id", "kfoo"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["note"], "The companion was restarted on the new version.");
  EXPECT_TRUE(testing::process_gone(old_pid));
  EXPECT_EQ(testing::read_text(companion_path(state.data_dir, "kfoo") / "marker.txt"), "new");
  // start_old() deleted the first record, so this one was written by the process started after the
  // update.
  const auto seen = testing::wait_for_record(record());
  ASSERT_FALSE(seen.is_null());

  auto removed = uninstall_mod_command(state, catalog, addons, json{{"id", "kfoo"}});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(testing::process_gone(seen["pid"].get<int>()));
  EXPECT_FALSE(fs::exists(companion_pid_path(state.data_dir, "kfoo")));
  // A restart spec left behind would let the watchdog bring back a companion that has been
  // uninstalled.
  EXPECT_TRUE(companions.manager->restart_specs.value.empty());
}

TEST_F(CompanionThroughCommands, AnUpdateWhileARelaunchIsPendingOnlyInstallsAndTheRelaunchRunsTheNewFiles) {
  // Time in the watchdog moves only by advance(), so the restart delay can be stepped through
  // without waiting.
  auto clock = std::make_shared<testing::ManualClock>();
  // Replaced before anything is started, so no process is left with the manager from SetUp.
  companions.manager = std::make_shared<CompanionManager>(testing::test_config(clock));
  CompanionManager& manager = *companions.manager;
  const std::string zip = companion_zip("new");
  publish(zip, sha256_hex(zip));
  // Only this copy gets the crash argument; the companion that publish() offered stays without it.
  Companion crashing = companion;
  crashing.args.push_back("--crash");
  ASSERT_TRUE(start_tracked_companion(manager, state.data_dir, "kfoo", crashing, std::nullopt).ok());
  const auto crashed = testing::wait_for_record(record());
  ASSERT_FALSE(crashed.is_null());
  // Its end collected, as the watchdog's round would: a crashing process shows as ended in /proc
  // while its threads still die.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls on real time, as the process is real. The deadline turns a process that never ends into
  // a failure after 20 seconds instead of a hang.
  while (poll_companion_child(manager, state.data_dir, "kfoo")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::remove(record());
  // With the manual clock at 10 s after the start, this round sees the ended process and plans the
  // restart 15 s later, at 25 s.
  clock->advance(std::chrono::seconds(10));
  watchdog_round(manager, state.data_dir);
  const std::string reason = "was stopped by signal 11 (crashed)";
  const std::string scheduled = "The companion stopped unexpectedly (" + reason + "). Restarting it in 15 seconds.";
  ASSERT_EQ(manager.notes.value["kfoo"], scheduled);

  addons.services = std::make_shared<const AddonServices>(services);
  auto reply = install_mod_command(state, catalog, addons, json{{"id", "kfoo"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  // No companion was running, so none was restarted and the install has nothing to add.
  EXPECT_TRUE((*reply)["note"].is_null()) << (*reply)["note"];
  EXPECT_EQ(testing::read_text(companion_path(state.data_dir, "kfoo") / "marker.txt"), "new");
  EXPECT_TRUE(manager.children.value.empty());  // nothing was started
  // The pending restart must survive the install: its spec, its one recorded stop, its due time
  // and its note are checked in turn.
  ASSERT_EQ(manager.restart_specs.value.count("kfoo"), 1u);
  EXPECT_EQ(manager.restart_specs.value["kfoo"].stops.size(), 1u);  // the stop history is kept
  EXPECT_TRUE(manager.restart_specs.value["kfoo"].restart_at.has_value());
  EXPECT_EQ(manager.notes.value["kfoo"], scheduled);

  // Brings the clock to 25 s, exactly the due time, so a restart is carried out when its time is
  // reached and not only once it has passed.
  clock->advance(std::chrono::seconds(15));
  watchdog_round(manager, state.data_dir);
  EXPECT_EQ(manager.notes.value["kfoo"], "The companion stopped unexpectedly (" + reason + ") and was restarted.");
  const auto relaunched = testing::wait_for_record(record());
  ASSERT_FALSE(relaunched.is_null());
  EXPECT_TRUE(testing::wait_gone(relaunched["pid"].get<pid_t>()));
}

TEST_F(CompanionThroughCommands, AFailedCompanionUpdateIsTheInstallsNote) {
  const std::string zip = companion_zip("new");
  const std::string tampered = companion_zip("tampered");
  // Serves one archive but promises the checksum of the other, so the download arrives whole and
  // fails only at the comparison.
  publish(tampered, sha256_hex(zip));
  addons.services = std::make_shared<const AddonServices>(services);
  auto reply = install_mod_command(state, catalog, addons, json{{"id", "kfoo"}});
  // The mod itself was installed, so the reply is a success and the companion's failure goes into
  // the note.
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["note"],
            "The addon is updated, but the companion could not be updated: The download did not "
            "match its checksum (expected " +
                sha256_hex(zip) + ", got " + sha256_hex(tampered) + "). Nothing was changed.");
}

// The real companion hooks of an add-on install before the start-up has made a companion manager.
class CompanionHooksWithoutAManager : public CompanionThroughCommands {
 protected:
  void SetUp() override {
    CompanionThroughCommands::SetUp();
    // Comes after the base SetUp, which creates a manager. The state, downloads and installed
    // version 1.0 stay as the base made them.
    companions.manager.reset();
    const std::string zip = companion_zip("new");
    // The offer is valid and its checksum matches, which leaves the absent manager as the reason
    // for a failed companion update.
    publish(zip, sha256_hex(zip));
  }
  Result<ordered_json> install() { return install_mod_command(state, catalog, addons, json{{"id", "kfoo"}}); }
};

TEST_F(CompanionHooksWithoutAManager, ACompanionThatCannotBeUpdatedIsTheInstallsNote) {
  auto reply = install();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["note"],
            "The addon is updated, but the companion could not be updated: the companion service is not running");
}

TEST_F(CompanionHooksWithoutAManager, InstalledCompanionOfTheSameVersionIsLeftAlone) {
  // Overwrites the 1.0 from SetUp with the offered version. The space and newline around it must
  // not count: " 2.0\n" has to equal "2.0", or the install would try an update and report the
  // absent service in its note.
  testing::write_text(state.data_dir / "companion/kfoo/.version", " 2.0\n");
  auto reply = install();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["note"], nullptr);
}

}  // namespace
}  // namespace km
