/*
 * Runs the add-on commands (install, uninstall, rollback, optional parts, leftovers) against a
 * temporary data folder, a temporary game folder and a local web server, then checks the replies,
 * the files on disk and what the catalog remembers. A test first fills the catalog with one mod,
 * then copies its services into the add-on state, then calls a command, which fetches the release
 * document and the zip from the fake server. Changes to the services count only once they are
 * copied again, so that copy has to follow them. The tests for overlapping commands park one
 * command inside a hook, start another, and let the first go before they assert anything.
 */
#include "addons/addons_commands.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "addons/addon_installed_state.h"
#include "addons/addons_state.h"
#include "addons/folder_moves.h"
#include "addons/mod_locks.h"
#include "archive/zip_writer.h"
#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
#include "core/app_state.h"
#include "core/executor.h"
#include "core/http.h"
#include "core/settings.h"
#include "core/sha256.h"
#include "core/thread_pool_executor.h"
#include "step_latch.h"
#include "support/temp_tree.h"
#include "support/test_app_state.h"
#include "support/test_mod_id.h"
#include "support/test_server.h"

using km::testing::test_mod_id;

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;

// Serves the release document and the zip on 127.0.0.1; stops with the test.
class FakeDownloads {
 public:
  // The routes run on the server's threads while a test changes the answers, so both sides take
  // mutex_. They are registered while server_ is being built and use the other members through
  // this, which works because those members are declared, and so built, before it.
  FakeDownloads()
      : server_([this](httplib::Server& http) {
          http.Get("/release.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = release_status;
            res.set_content(release_body, "application/json");
          });
          http.Get("/mod.zip", [this](const httplib::Request&, httplib::Response& res) {
            std::function<void()> hold;
            {
              std::lock_guard lock(mutex_);
              // Taking the hook out and leaving null makes it run for one request; a second
              // request for the zip is answered at once.
              hold = std::exchange(before_zip_, nullptr);
            }
            // The hook may block for a long time, so it runs with mutex_ released. Held under the
            // lock, it would also stall the release document and any test calling set_zip.
            if (hold) hold();
            std::lock_guard lock(mutex_);
            // The bytes are read after the hook returns, so a zip set while the request was held
            // is the one sent.
            res.set_content(zip, "application/zip");
          });
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  void set_release(int status, std::string body) {
    std::lock_guard lock(mutex_);
    release_status = status;
    release_body = std::move(body);
  }
  void set_zip(std::string bytes) {
    std::lock_guard lock(mutex_);
    zip = std::move(bytes);
  }

  // Called once, by the next request for the zip, before it is answered.
  void hold_next_zip(std::function<void()> hold) {
    // There is room for one hook: another call before the next zip request replaces the first.
    std::lock_guard lock(mutex_);
    before_zip_ = std::move(hold);
  }

  // Both counts come from the server, so they show what a command really asked for, such as one
  // try at a failing release document or no request for the zip at all.
  int release_requests() const { return static_cast<int>(server_.count("/release.json")); }
  int zip_requests() const { return static_cast<int>(server_.count("/mod.zip")); }

 private:
  std::mutex mutex_;
  int release_status = 200;
  std::string release_body;
  std::string zip;
  std::function<void()> before_zip_;
  testing::TestServer server_;  // last: it stops before what its routes use is gone
};

std::string zip_of(const std::string& version) {
  // The version goes into the .toc and into core.lua, so the text on disk tells which release is
  // installed. Tests call this again for the same version and compare checksums, so equal versions
  // must give equal bytes.
  return make_zip({ZipEntry::file("KelvorsFoo/KelvorsFoo.toc", "## Version: " + version + "\n"),
                   ZipEntry::file("KelvorsFoo/core.lua", "core " + version),
                   ZipEntry::file("KelvorsBar/KelvorsBar.toc", "## Version: " + version + "\n")});
}

// GoogleTest builds a new fixture for each test, so nothing installed in one test is seen by
// another. A test edits the plain value in services, while the commands read the constant shared
// copy in addons.services.
class AddonCommands : public ::testing::Test {
 protected:
  // The game folder is made without Interface/AddOns, so a first install has to create it and a
  // refused one can be shown to have left no trace. Release 2.0 is already on offer when the test
  // body starts.
  void SetUp() override {
    testing::set_up_test_state(state, root.path() / "data", {.http = true});
    fs::create_directories(root.path() / "game");
    state.settings.game_dir = (root.path() / "game").string();
    addons_dir = root.path() / "game/Interface/AddOns";
    mod.name = "Kelvors Foo";
    // The entry holds only the address of the release document; what is found there is decided by
    // the last publish or set_release.
    mod.latest = server.url("/release.json");
    mod.folders = {"KelvorsFoo", "KelvorsBar"};
    mod.toc = "KelvorsFoo";
    publish("2.0", zip_of("2.0"));
  }

  // The release document at `latest` offers this version, and the zip is served.
  void publish(const std::string& version, const std::string& zip, const std::string& extra = "") {
    // The checksum in the document is that of the zip given here. A later set_zip with other bytes
    // therefore makes a mismatch, while a later publish keeps both in step.
    server.set_zip(zip);
    // The text in extra is pasted in just before the closing brace, so it has to start with a
    // comma, as in ,"companion":{...}.
    server.set_release(200, R"({"version":")" + version + R"(","url":")" + server.url("/mod.zip") + R"(","sha256":")" +
                                sha256_hex(zip) + R"(","changelog":"Notes )" + version +
                                R"(","optional":[{"folder":"KelvorsBar","name":"Bar"}])" + extra + "}");
  }
  // Stands for a release chosen by an earlier catalog load. It names the same optional part as the
  // published document, so switching KelvorsBar works whichever of the two an install ends up
  // with.
  Latest loaded_release(const std::string& version, const std::string& zip) {
    Latest latest;
    latest.version = version;
    latest.url = server.url("/mod.zip");
    latest.sha256 = sha256_hex(zip);
    latest.optional = {OptionalFolder{"KelvorsBar", "Bar"}};
    return latest;
  }
  void load_catalog_with(std::optional<Latest> latest) {
    std::lock_guard lock(catalog.entries_mutex);
    // Replaces the whole list with one entry holding a copy of mod, so changes to mod must be made
    // before this call. With nullopt the entry has no release to fall back on.
    catalog.entries = {CatalogEntry{mod, std::move(latest)}};
  }
  Result<ordered_json> install() { return install_mod_command(state, catalog, addons, json{{"id", "kfoo"}}); }

  // Declared first and so destroyed last, after the state and the server that are built later.
  testing::TempDir root;
  AppState state;
  CatalogState catalog{addon_installed_state()};
  FakeDownloads server;
  CatalogMod mod{.id = test_mod_id("kfoo")};
  fs::path addons_dir;
  // The game is not running. The releases here carry no companion unless a test says so and puts
  // its own companion hooks in (tests/companion runs the real ones).
  AddonServices services = [] {
    AddonServices s;
    s.game_running = [] { return false; };
    return s;
  }();
  // Built from services, so it must stay declared after it: members are initialised in the order
  // of declaration.
  AddonsState addons{services};
};

// The catalog was loaded with 1.0 while the document offers 2.0, so the values below show that an
// install asks again and prefers the fresh answer.
TEST_F(AddonCommands, InstallRepliesTheInstallReplyAndRemembersTheFreshRelease) {
  load_catalog_with(loaded_release("1.0", zip_of("1.0")));
  addons.services = std::make_shared<const AddonServices>(services);
  auto reply = install();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Nothing was installed before, hence no old version. The folders come back sorted, with
  // KelvorsBar first, although the mod lists KelvorsFoo first.
  const InstallReply expected{{std::nullopt, "2.0", true, {"KelvorsBar", "KelvorsFoo"}}, "Notes 2.0", std::nullopt};
  // Pins the exact text, key order and explicit nulls included, so the comparison after it does
  // not rest on the writer agreeing with itself.
  EXPECT_EQ(
      write_install_reply_json(expected),
      R"({"outcome":{"old_version":null,"new_version":"2.0","restart_needed":true,"folders":["KelvorsBar","KelvorsFoo"]},"changelog":"Notes 2.0","note":null})");
  EXPECT_EQ(*reply, ordered_json::parse(write_install_reply_json(expected)));
  // The install has written the release it chose back into the catalog entry, which held 1.0
  // before.
  EXPECT_EQ(find_catalog_mod(catalog, "kfoo")->latest->version, "2.0");
  EXPECT_EQ(read_text(addons_dir / "KelvorsFoo/core.lua"), "core 2.0");
}

// The game reads Interface/AddOns in any letter case (many Wine installs have Interface/Addons):
// the installed copy is read there and the update goes there, with no second AddOns folder made
// beside the player's, whose other add-ons the game would no longer load.
TEST_F(AddonCommands, TheGamesOwnAddOnsFolderInOtherLettersIsTheOneUsed) {
  for (const char* folder : {"Interface/Addons", "interface/addons"}) {
    SCOPED_TRACE(folder);
    // Each pass starts from an empty tree, or the folder spelled the first way would still be
    // there for the second.
    fs::remove_all(root.path() / "game");
    const fs::path players = root.path() / "game" / folder;
    // The installed copy is planted under the odd spelling only, so an old version of 1.0 in the
    // reply proves that it was read from there.
    write_text(players / "KelvorsFoo/KelvorsFoo.toc", "## Version: 1.0\n");
    write_text(players / "OtherAddon/OtherAddon.toc", "## Version: 9\n");
    load_catalog_with(loaded_release("1.0", zip_of("1.0")));
    addons.services = std::make_shared<const AddonServices>(services);
    auto reply = install();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply)["outcome"]["old_version"], "1.0");
    EXPECT_EQ((*reply)["outcome"]["new_version"], "2.0");
    const std::map<std::string, std::string> tree = snapshot(root.path() / "game");
    // Keeps paths with at most two slashes: Interface/Addons/KelvorsFoo has two and stays,
    // Interface/Addons/KelvorsFoo/core.lua has three and is dropped. A second AddOns folder would
    // show up as an extra entry.
    std::vector<std::string> top;
    for (const auto& [path, held] : tree)
      if (std::count(path.begin(), path.end(), '/') <= 2) top.push_back(path);
    const std::string i = fs::path(folder).parent_path().string(), a = folder;
    EXPECT_EQ(top, (std::vector<std::string>{i, a, a + "/KelvorsBar", a + "/KelvorsFoo", a + "/OtherAddon"}));
    EXPECT_EQ(tree.at(a + "/KelvorsFoo/core.lua"), "core 2.0");
    EXPECT_EQ(tree.at(a + "/OtherAddon/OtherAddon.toc"), "## Version: 9\n");
  }
}

TEST_F(AddonCommands, AZipOverTheArchiveLimitIsRefusedWithItsAddressAndChangesNothing) {
  HttpClientOptions options = default_http_client_options();
  // The limit is compared with the body as sent, so the test needs make_zip to leave the 8192
  // equal bytes above 4096. A writer that packed them would slip under the limit and the install
  // would go through.
  options.archive_limit = 4096;
  state.http = make_http_client(options).value();
  const std::string big = make_zip({ZipEntry::file("KelvorsFoo/KelvorsFoo.toc", "## Version: 3.0\n"),
                                    ZipEntry::file("KelvorsFoo/big.bin", std::string(8192, 'b'))});
  publish("3.0", big);
  // With no loaded release, the published 3.0 is the one release the install can choose.
  load_catalog_with(std::nullopt);
  addons.services = std::make_shared<const AddonServices>(services);
  auto reply = install();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), server.url("/mod.zip") + ": the response body is larger than the limit of 4096 bytes");
  EXPECT_FALSE(fs::exists(addons_dir / "KelvorsFoo"));
  EXPECT_FALSE(fs::exists(state.data_dir / "downloads"));  // the download is held in memory only
}

TEST_F(AddonCommands, FailedReleaseDocumentFallsBackToTheLoadedReleaseSilently) {
  // The loaded release carries the checksum of this zip and the server still serves it, so only
  // the release document is out of reach.
  const std::string old_zip = zip_of("1.5");
  server.set_zip(old_zip);
  server.set_release(503, "down");
  load_catalog_with(loaded_release("1.5", old_zip));
  addons.services = std::make_shared<const AddonServices>(services);
  auto reply = install();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["outcome"]["new_version"], "1.5");
  // A null note is the silent part: the reply does not mention that the document could not be
  // read.
  EXPECT_EQ((*reply)["note"], nullptr);
  // One request means that the 503 is not tried again before the fallback.
  EXPECT_EQ(server.release_requests(), 1);
}

// Both sources of a release are empty here: the document fails and the catalog entry has none. The
// install must stop there, without asking for a zip.
TEST_F(AddonCommands, NoReleaseAnywhereHasNoDownload) {
  server.set_release(503, "down");
  load_catalog_with(std::nullopt);
  addons.services = std::make_shared<const AddonServices>(services);
  auto reply = install();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "There is no download for this mod right now.");
  EXPECT_EQ(server.zip_requests(), 0);
}

TEST_F(AddonCommands, ChecksumMismatchChangesNothingButKeepsTheChosenRelease) {
  load_catalog_with(loaded_release("1.0", zip_of("1.0")));
  const std::string published = zip_of("3.0");
  publish("3.0", published);
  // Only the bytes change; the document still announces the checksum of the real 3.0 zip. The
  // error must name both sums, the announced one first.
  server.set_zip(zip_of("tampered"));
  addons.services = std::make_shared<const AddonServices>(services);
  auto reply = install();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "The download did not match its checksum (expected " + sha256_hex(published) + ", got " +
                               sha256_hex(zip_of("tampered")) + "). Nothing was changed.");
  EXPECT_FALSE(fs::exists(addons_dir));
  // No staging folder means that the checksum is compared before anything is unpacked.
  EXPECT_FALSE(fs::exists(state.data_dir / "staging"));
  EXPECT_FALSE(fs::exists(state.data_dir / "downloads"));
  // The choice of a release is remembered even though its download failed: the entry moves from
  // 1.0 to 3.0 while the disk stays as it was.
  EXPECT_EQ(find_catalog_mod(catalog, "kfoo")->latest->version, "3.0");
}

// The game-running check runs beside the download: here it answers only once the archive has been
// asked for, which it could never see if the install waited for its answer first, and its answer
// still gives the reply its advice.
TEST_F(AddonCommands, TheGameRunningCheckRunsBesideTheDownloadAndStillAdvises) {
  // The check needs a thread of its own. Run on the installing thread, it would wait for a request
  // which that same thread has yet to make.
  state.executor = std::make_shared<ThreadPoolExecutor>([](std::function<void()> work) { work(); });
  load_catalog_with(std::nullopt);
  publish("2.0", zip_of("2.0"));
  AddonServices s = services;
  // Written on the thread that runs the check and read by the test, hence atomic.
  std::atomic<bool> checked{false};
  s.game_running = [&] {
    // Bounded, so that an install that waits for this answer before its download fails here
    // instead of hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.zip_requests() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // Tells the two ways out of the loop apart: true when the zip was asked for, false when the
    // time ran out.
    checked = server.zip_requests() > 0;
    return true;
  };
  addons.services = std::make_shared<const AddonServices>(s);
  auto reply = install();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(checked);
  EXPECT_EQ((*reply)["note"], "Type /reload in game to load the new version.");
  EXPECT_EQ(read_text(addons_dir / "KelvorsFoo/core.lua"), "core 2.0");
}

TEST_F(AddonCommands, NotesForTheGameAndTheCompanion) {
  // Starts with a comma because publish pastes it in after the last field of the document.
  const std::string companion = R"(,"companion":{"version":"5","url":"https://example.invalid/c.zip","sha256":")" +
                                std::string(64, 'a') + R"(","module":"kfoo_companion"})";
  struct Case {
    const char* label;
    bool game_running;
    std::optional<bool> companion_restarted;  // none: the companion is already up to date
    std::optional<std::string> note;
  };
  // A companion that cannot be updated gives its note through the real companion hooks
  // (tests/app/real_addon_services_test.cpp).
  const std::vector<Case> cases = {
      {"game running, no companion news", true, std::nullopt, "Type /reload in game to load the new version."},
      {"game running, companion restarted", true, true,
       "Type /reload in game to load the new version. The companion was restarted on the new version."},
      {"game not running, companion up to date", false, std::nullopt, std::nullopt},
      {"companion updated but not running", false, false, std::nullopt},
  };
  // The mod stays installed from one pass to the next, so only the first case is a first install.
  // The notes must not depend on that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    load_catalog_with(std::nullopt);
    publish("2.0", zip_of("2.0"), companion);
    AddonServices s = services;
    s.game_running = [&] { return c.game_running; };
    // Asks whether the optional holds a value, not what the value is. In the last case it holds
    // false, so the companion counts as out of date and is updated without being restarted.
    s.companion_up_to_date = [&](std::string_view, const Companion&) { return !c.companion_restarted; };
    if (c.companion_restarted) {
      // The returned bool says whether the companion was restarted, which is what decides between
      // a note and none.
      s.update_companion = [&](std::string_view, const Companion&) -> Result<bool> { return *c.companion_restarted; };
    }
    addons.services = std::make_shared<const AddonServices>(s);
    auto reply = install();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply)["note"], c.note ? json(*c.note) : json(nullptr));
  }
}

TEST_F(AddonCommands, UninstallAndRollbackReplyTheOutcome) {
  load_catalog_with(std::nullopt);
  addons.services = std::make_shared<const AddonServices>(services);
  ASSERT_TRUE(install().ok());
  auto removed = uninstall_mod_command(state, catalog, addons, json{{"id", "kfoo"}});
  ASSERT_TRUE(removed.ok()) << removed.error();
  // KelvorsFoo comes first here, as in mod.folders, whereas an install replies with the folders
  // sorted.
  EXPECT_EQ(*removed, ordered_json::parse(R"({"outcome":{"old_version":"2.0","new_version":null,"restart_needed":true,)"
                                          R"("folders":["KelvorsFoo","KelvorsBar"]},"changelog":null,"note":null})"));
  // The refused second uninstall must also leave the backup of the first alone, since the rollback
  // below restores from it.
  auto again = uninstall_mod_command(state, catalog, addons, json{{"id", "kfoo"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Kelvors Foo is not installed");
  ASSERT_TRUE(rollback_mod_command(state, catalog, addons, json{{"id", "kfoo"}}).ok());
  EXPECT_EQ(read_text(addons_dir / "KelvorsFoo/core.lua"), "core 2.0");
  auto unknown = rollback_mod_command(state, catalog, addons, json{{"id", "nope"}});
  ASSERT_FALSE(unknown.ok());
  // An unknown id has no entry to take a display name from, so the message shows the id itself.
  EXPECT_EQ(unknown.error(), "nope is not in the catalog");
}

TEST_F(AddonCommands, OptionalPartsMoveOutAndComeBack) {
  load_catalog_with(loaded_release("2.0", zip_of("2.0")));
  addons.services = std::make_shared<const AddonServices>(services);

  auto before_install =
      set_optional_command(state, catalog, addons, json{{"id", "kfoo"}, {"folder", "KelvorsBar"}, {"on", true}});
  ASSERT_TRUE(before_install.ok()) << before_install.error();
  EXPECT_EQ(*before_install, nullptr);  // not installed: only the setting
  // Switching on stores an empty set rather than no entry; at() would throw if the key were
  // missing.
  EXPECT_EQ(settings_snapshot(state).optional_off.at("kfoo"), std::set<std::string>{});

  ASSERT_TRUE(install().ok());
  auto off =
      set_optional_command(state, catalog, addons, json{{"id", "kfoo"}, {"folder", "KelvorsBar"}, {"on", false}});
  ASSERT_TRUE(off.ok()) << off.error();
  // Switching off moves the folder away without a reinstall, so there is no outcome and the reply
  // is null.
  EXPECT_EQ(*off, nullptr);
  EXPECT_FALSE(fs::exists(addons_dir / "KelvorsBar"));
  // The part is kept under optional-off in the data folder, not deleted.
  EXPECT_TRUE(fs::exists(state.data_dir / "optional-off/kfoo/KelvorsBar/KelvorsBar.toc"));
  EXPECT_NE(read_text(state.data_dir / "settings.json").find("\"KelvorsBar\""), std::string::npos);

  auto on = set_optional_command(state, catalog, addons, json{{"id", "kfoo"}, {"folder", "KelvorsBar"}, {"on", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  // Switching on an installed mod's part reinstalls the mod, so the reply is an install outcome
  // naming both folders.
  EXPECT_EQ((*on)["outcome"]["folders"], ordered_json::parse(R"(["KelvorsBar","KelvorsFoo"])"));
  EXPECT_TRUE(fs::exists(addons_dir / "KelvorsBar/KelvorsBar.toc"));

  // KelvorsFoo belongs to the mod but is not in the release's optional list, and that list decides
  // what can be switched.
  auto not_part =
      set_optional_command(state, catalog, addons, json{{"id", "kfoo"}, {"folder", "KelvorsFoo"}, {"on", false}});
  ASSERT_FALSE(not_part.ok());
  EXPECT_EQ(not_part.error(), "KelvorsFoo is not an optional part of this mod.");
}

TEST_F(AddonCommands, LeftoversBeforeAndAfterACatalogLoad) {
  // Two of these must never be reported: kelvorsLower, because the prefix is matched with its
  // letter case, and Other, which lacks it.
  for (const char* folder : {"KelvorsOld", "Kelvors Old", "KelvorsFooExtra", "kelvorsLower", "Other"})
    fs::create_directories(addons_dir / folder);
  auto before = find_leftovers_command(state, catalog, json::object());
  ASSERT_TRUE(before.ok()) << before.error();
  // No catalog is loaded yet, so no folder has an owner. The order is by bytes: the space in
  // Kelvors Old sorts before F, and F before O.
  EXPECT_EQ(*before, ordered_json::parse(R"([{"folder":"Kelvors Old","owner":"no current mod"},
                                     {"folder":"KelvorsFooExtra","owner":"no current mod"},
                                     {"folder":"KelvorsOld","owner":"no current mod"}])"));

  // The pattern makes the mod the owner of KelvorsFooExtra, yet the folder stays a leftover
  // because the release's own list, set below, does not name it. It must be added before the load,
  // which copies mod.
  mod.folders.push_back("KelvorsFoo*");
  load_catalog_with(loaded_release("2.0", zip_of("2.0")));
  {
    std::lock_guard lock(catalog.entries_mutex);
    // The entry shares its release as a constant object, so the change is made on a copy that then
    // takes its place, under the lock.
    Latest listed = *catalog.entries[0].latest;
    listed.folders = {"KelvorsFoo", "KelvorsBar"};
    catalog.entries[0].latest = std::make_shared<const Latest>(std::move(listed));
  }
  addons.services = std::make_shared<const AddonServices>(services);
  server.set_release(503, "");  // install the loaded release, whose folders are listed
  server.set_zip(zip_of("2.0"));
  ASSERT_TRUE(install().ok());
  fs::create_directories(addons_dir / "KelvorsFooExtra");  // an older release's folder, back from elsewhere
  auto after = find_leftovers_command(state, catalog, json::object());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, ordered_json::parse(R"([{"folder":"Kelvors Old","owner":"no current mod"},
                                    {"folder":"KelvorsFooExtra","owner":"Kelvors Foo"},
                                    {"folder":"KelvorsOld","owner":"no current mod"}])"));

  auto twice = remove_leftovers_command(state, catalog, addons,
                                        json{{"folders", {"KelvorsOld", "Other", "KelvorsOld", "KelvorsFooExtra"}}});
  ASSERT_TRUE(twice.ok()) << twice.error();
  // Four names give 3: both mentions of KelvorsOld count, KelvorsFooExtra counts, and Other is
  // passed over because it is no leftover.
  EXPECT_EQ(*twice, 3);
  // Removed leftovers are moved into the data folder, so a player's files can still be found
  // there.
  EXPECT_TRUE(fs::exists(state.data_dir / "leftovers/KelvorsOld"));
  EXPECT_TRUE(fs::exists(state.data_dir / "leftovers/KelvorsFooExtra"));
  EXPECT_TRUE(fs::exists(addons_dir / "Other"));

  fs::create_directories(addons_dir / "KelvorsFooMore");
  {
    // The lock is held by this very thread until the block ends. The command must therefore refuse
    // at once; waiting for the mod would hang the test.
    auto busy = lock_mod("kfoo");  // an install of the owner is under way
    auto refused = remove_leftovers_command(state, catalog, addons, json{{"folders", {"KelvorsFooMore"}}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "KelvorsFooMore belongs to Kelvors Foo, which is busy with another action right now. Try again when it "
              "has finished.");
  }
  EXPECT_TRUE(fs::exists(addons_dir / "KelvorsFooMore"));

  // The folder was listed as a leftover above, but its name has a space, and removal accepts only
  // plain names.
  auto not_plain = remove_leftovers_command(state, catalog, addons, json{{"folders", {"Kelvors Old"}}});
  ASSERT_FALSE(not_plain.ok());
  EXPECT_EQ(not_plain.error(), "Kelvors Old is not a plain folder name");
}

// Every command that changes a mod's folders changes them through the file operations of its
// services: with every durable write failing as on a full disk, each one fails before anything
// moves.
TEST_F(AddonCommands, EveryFolderChangeGoesThroughTheServicesFileOperations) {
  load_catalog_with(std::nullopt);
  {
    addons.services = std::make_shared<const AddonServices>(services);
    ASSERT_TRUE(install().ok());
    // Rollback needs a backup to get as far as a write; without one it would fail for another
    // reason and prove nothing about the file operations.
    ASSERT_TRUE(install().ok());  // the first install's folders are the backup now
  }
  fs::create_directories(addons_dir / "KelvorsOld");
  const std::map<std::string, std::string> before = snapshot(addons_dir);
  // Fails for whatever path is written, so the exact text expected below can only come from this
  // hook.
  services.files.write_failure = [](const fs::path&) { return std::make_error_code(std::errc::no_space_on_device); };
  addons.services = std::make_shared<const AddonServices>(services);
  struct Case {
    const char* command;
    std::function<Result<ordered_json>()> run;
  };
  const std::vector<Case> cases = {
      {"install_mod", [&] { return install(); }},
      {"uninstall_mod",
       [&] {
         return uninstall_mod_command(state, catalog, addons, json{{"id", "kfoo"}});
       }},
      {"rollback_mod",
       [&] {
         return rollback_mod_command(state, catalog, addons, json{{"id", "kfoo"}});
       }},
      {"set_optional off",
       [&] {
         return set_optional_command(state, catalog, addons,
                                     json{{"id", "kfoo"}, {"folder", "KelvorsBar"}, {"on", false}});
       }},
      {"remove_leftovers",
       [&] {
         return remove_leftovers_command(state, catalog, addons, json{{"folders", {"KelvorsOld"}}});
       }},
  };
  // The cases run one after another on the same tree. That works because each must leave it as it
  // was, which the snapshot at the end of each pass checks before the next begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = c.run();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "No space left on device (os error 28)");
    EXPECT_EQ(snapshot(addons_dir), before);
  }
}

TEST_F(AddonCommands, TwoInstallsOfOneModNeverInterleave) {
  load_catalog_with(std::nullopt);
  // The first install is held inside its work; the second is started then and must wait for the
  // mod, or it would clear the staging folder the first one is installing from.
  testing::FirstStepLatch latch;
  services.files.step_point = latch.step_point();
  addons.services = std::make_shared<const AddonServices>(services);
  // Starting both as errors makes the checks below fail if a thread never stores its reply.
  Result<ordered_json> first = err(""), second = err("");
  ASSERT_EQ(
      testing::run_overlapping(
          latch, [&] { first = install(); }, [&] { second = install(); }, [] { return mod_lock_waiters("kfoo") == 1; }),
      "");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(snapshot(addons_dir),
            (std::map<std::string, std::string>{{"KelvorsBar", "<dir>"},
                                                {"KelvorsBar/KelvorsBar.toc", "## Version: 2.0\n"},
                                                {"KelvorsFoo", "<dir>"},
                                                {"KelvorsFoo/KelvorsFoo.toc", "## Version: 2.0\n"},
                                                {"KelvorsFoo/core.lua", "core 2.0"}}));
  // The second install ran in full after the first, so it found the first one's folders and put
  // them in the backup.
  EXPECT_EQ(snapshot(state.data_dir / "backups/kfoo").count("KelvorsFoo/core.lua"), 1u);
  EXPECT_FALSE(fs::exists(state.data_dir / "staging/kfoo"));
}

// A switch of an optional part made while an update of the mod downloads holds after the update:
// the update reads which parts are off only once it holds the mod.
TEST_F(AddonCommands, ASwitchMadeWhileAnUpdateDownloadsHoldsAfterIt) {
  load_catalog_with(loaded_release("2.0", zip_of("2.0")));
  addons.services = std::make_shared<const AddonServices>(services);
  ASSERT_TRUE(install().ok());
  publish("3.0", zip_of("3.0"));
  std::promise<void> downloading;
  std::promise<void> go;
  // The hook is stored in a std::function, which needs a copyable callable. A plain future can
  // only be moved, so a shared one is captured.
  std::shared_future<void> go_future = go.get_future().share();
  server.hold_next_zip([&downloading, go_future] {
    // A promise can be set only once; a second call would throw. The server drops the hook after
    // one request, which keeps this within the rule.
    downloading.set_value();
    go_future.wait();
  });
  Result<ordered_json> updated = err("");
  std::thread update([&] { updated = install(); });
  const bool held = downloading.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  Result<ordered_json> off = err("not asked");
  if (held)
    off = set_optional_command(state, catalog, addons, json{{"id", "kfoo"}, {"folder", "KelvorsBar"}, {"on", false}});
  // The update is released and joined before the first ASSERT. A failed ASSERT leaves the
  // function, and destroying a thread that has not been joined ends the program.
  go.set_value();
  update.join();
  ASSERT_TRUE(held) << "the update never asked for the zip";
  ASSERT_TRUE(off.ok()) << off.error();
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["outcome"]["new_version"], "3.0");
  // The 3.0 zip contains KelvorsBar as well; it is missing here because the update saw the switch
  // made during its download.
  EXPECT_EQ((*updated)["outcome"]["folders"], ordered_json::parse(R"(["KelvorsFoo"])"));
  EXPECT_FALSE(fs::exists(addons_dir / "KelvorsBar"));
  EXPECT_EQ(settings_snapshot(state).optional_off.at("kfoo"), std::set<std::string>{"KelvorsBar"});
}

// Two switches on at once: the second one asks whether the mod is installed only once the first
// one's reinstall has put its folders back, so it reinstalls too rather than answer as for a mod
// that is not installed.
TEST_F(AddonCommands, TwoSwitchesOnAtOnceBothFindTheModInstalled) {
  load_catalog_with(loaded_release("2.0", zip_of("2.0")));
  addons.services = std::make_shared<const AddonServices>(services);
  ASSERT_TRUE(install().ok());
  // The first reinstall is held while its main folder is out of AddOns.
  std::atomic<bool> holding{false};
  std::promise<void> reached;
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  // Installed after the first install on purpose: KelvorsFoo is missing then too, and that install
  // would have been held on this thread with nobody to release it.
  services.files.step_point = [&, go_future] {
    // The folder is looked at first, so steps before it has moved leave holding untouched. From
    // then on exchange gives false exactly once, so one step is held and the later steps of both
    // switches pass.
    if (fs::exists(addons_dir / "KelvorsFoo") || holding.exchange(true)) return;
    reached.set_value();
    go_future.wait();
  };
  addons.services = std::make_shared<const AddonServices>(services);
  // KelvorsBar was never switched off, so this also shows that switching on a part that is already
  // on still reinstalls.
  const json on = {{"id", "kfoo"}, {"folder", "KelvorsBar"}, {"on", true}};
  Result<ordered_json> first = err(""), second = err("");
  std::atomic<bool> second_done{false};
  std::thread first_switch([&] { first = set_optional_command(state, catalog, addons, on); });
  const bool inside = reached.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::thread second_switch([&] {
    second = set_optional_command(state, catalog, addons, on);
    second_done = true;
  });
  // Waits until the second switch is blocked on the mod or has already answered. Accepting the
  // second case lets a switch that did not wait fail on its reply below instead of on a timeout.
  const bool waited = inside && testing::wait_until([&] { return second_done || mod_lock_waiters("kfoo") == 1; });
  // Set and joined before the asserts, even when the overlap failed, so that neither thread is
  // left waiting or unjoined.
  go.set_value();
  first_switch.join();
  second_switch.join();
  ASSERT_TRUE(inside && waited) << "the two switches did not overlap";
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(first->is_object());
  // A null reply is what a mod that is not installed gets, so an object proves that the second
  // switch looked after the folders were back.
  ASSERT_TRUE(second->is_object()) << "the second switch answered " << second->dump();
  EXPECT_EQ((*second)["outcome"]["old_version"], "2.0");
}

}  // namespace
}  // namespace km
