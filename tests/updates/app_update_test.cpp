/*
 * Drives the application updater from the check to the install, against a local server, with
 * signatures made by minisign and archives unpacked on disk. The fixture lays out an installed
 * build behind a link, points the settings and the updater at the server, and puts counting hooks
 * in place of the companion stop and the relaunch. Check tests serve a manifest and read the offer
 * or the error text. Install tests add a download and then compare folders, run marker and
 * counters with what they were before. Server answers have to be set before the check or install
 * that asks for them, and a later answer for the same path takes over.
 */
#include "updates/app_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/app_state.h"
#include "core/process.h"
#include "core/run_marker_and_crash_capture.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"
#include "updates/app_update_relaunch.h"
#include "updates/app_update_test_support.h"
#include "updates/app_update_tls_server.h"
#include "updates/updates_texts.h"

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;
using Answer = UpdateServer::Answer;

// Each test gets a fresh object, so folders, server, state and counters start anew, while the key
// pairs are static and shared by the suite. The hooks capture `this`, so an updater built from
// test_config() must not be run after the fixture is gone.
class AppUpdateTest : public ::testing::Test {
 protected:
  // Making a pair runs the minisign command, so it happens once for the suite. The updater is
  // given the main public key; the other pair signs an archive that it has to refuse.
  static void SetUpTestSuite() {
    keys_folder_ = new TempDir;
    keys_ = new MinisignKeys(keys_folder_->path() / "main");
    other_keys_ = new MinisignKeys(keys_folder_->path() / "other");
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
    delete keys_folder_;
  }

  void SetUp() override {
    set_up_test_state(state_, tmp_.path() / "data");
    // The relaunch hook raises relaunches_ as its first step, so a stop that came after it would
    // find 1 here and fail. A test that relaunches more than once with stops in between has to
    // reset the counter.
    companions_.stop_all_companions = [this] {
      ++companion_stops_;
      EXPECT_EQ(relaunches_, 0) << "the companions stop before the new build starts";
    };
    // The shared client trusts the test certificate too, so its HEAD reaches the local server.
    HttpClientOptions app_options = default_http_client_options();
    app_options.trust_root_file = server_.trust_root();
    state_.http = make_http_client(app_options).value();
    // The base has no slash at its end, yet the requests are expected at /app/latest.json. The
    // beta test sets the same base with the slash and expects /app/beta.json, so both forms have
    // to work.
    state_.settings.app_update_base = server_.url("/app");

    // The installed app as the install step lays it out: a build folder with the program and a
    // file beside it, and the install path, a link to it.
    bundle_ = tmp_.path() / "opt" / "kelvors-mods";
    // The version in this folder name, in current_version of test_config() and in the run marker
    // must stay the same, because the tests compare all of them with 0.1.23.
    const fs::path build = tmp_.path() / "opt" / "kelvors-mods-0.1.23";
    fs::create_directories(build / "share");
    write_whole_file(build / "kelvors-mods", "old program");
    // The mode is set explicitly because a newly written file gets no execute bit.
    fs::permissions(build / "kelvors-mods", fs::perms(0755));
    write_whole_file(build / "share" / "notes.txt", "old notes");
    write_install_marker(build);
    // The target is a bare folder name, resolved beside the link. read_symlink gives back exactly
    // this text, which is why the install test can compare it with "kelvors-mods-0.1.23" without
    // the temporary path.
    fs::create_directory_symlink("kelvors-mods-0.1.23", bundle_);
    write_run_marker(state_.data_dir, "0.1.23");
  }

  AppUpdaterConfig test_config() {
    AppUpdaterConfig config;
    config.public_key = keys_->public_key_base64();
    config.current_version = "0.1.23";
    // The keys are fallbacks for one another. serve_manifest() writes only the second one, so
    // every offer made from it also shows that a missing first key does not end the lookup.
    config.platform_keys = {"linux-x86_64-app", "linux-x86_64"};
    config.executable = bundle_ / "kelvors-mods";
    config.http = default_http_client_options();
    config.http.user_agent = app_updater_user_agent();
    config.http.trust_root_file = server_.trust_root();
    // Long enough that a slow machine does not fail the ordinary downloads; the test of a stalled
    // download lowers it to one second.
    config.http.low_speed_window = std::chrono::seconds(60);
    config.http.max_body_bytes = kUpdaterMaxDownloadBytes;
    // Unlike a relaunch that replaces the process, this hook returns, so install_app_update comes
    // back to the test. What the folders look like at that moment must therefore be recorded
    // inside the hook.
    config.relaunch = [this] {
      ++relaunches_;
      // What the relaunch finds: the new build beside the install path, which still leads to the
      // previous one.
      at_relaunch_link_ = fs::read_symlink(bundle_).string();
      // describe_tree answers an empty map for a folder it cannot open, so a missing new build
      // shows up later as a failed comparison and not as an exception in the hook.
      at_relaunch_new_build_ = describe_tree(bundle_.parent_path() / "kelvors-mods-0.1.24");
    };
    return config;
  }
  // Each call builds a new updater, so a test can change the server's answers or the config
  // between two calls without state carried over in the updater.
  std::shared_ptr<AppUpdater> updater(std::optional<AppUpdaterConfig> config = std::nullopt) {
    return AppUpdater::from_config(config ? *config : test_config()).value();
  }

  // The manifest for `version` with this build's platform entry (or the given platforms).
  void serve_manifest(const std::string& version, const std::string& signature = "c2ln",
                      const std::string& file = "/app/latest.json") {
    // The download address is always /dl/app.tar.gz on the test server, whichever manifest path is
    // used, so an install test only has to set an answer there. The default signature serves tests
    // that end before any archive is verified; the others pass one made by keys_->sign().
    json manifest = {
        {"version", version},
        {"notes", "Release notes"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server_.url("/dl/app.tar.gz")}, {"signature", signature}}}}}};
    server_.get(file, Answer{200, manifest.dump(), "application/json"});
  }
  // For manifest shapes that serve_manifest() does not build: another platform, no notes, or url
  // and signature at the top level.
  void serve_body(const std::string& file, const std::string& body) {
    server_.get(file, Answer{200, body, "application/json"});
  }

  // Two clients take part: the HEAD goes out through state_.http and the manifest request through
  // the updater's own client, so both need the test certificate as a trust root.
  Result<std::optional<AppUpdate>> check() { return check_app_update(state_, *updater()); }
  // EXPECT_FALSE does not leave the function, so an unexpected success must not reach error(). It
  // gives an empty string instead, and the caller's comparison with the expected text fails too.
  std::string check_error() {
    auto result = check();
    EXPECT_FALSE(result.ok());
    return result.ok() ? std::string() : result.error();
  }

  // A missing file reads as an empty string, so comparing this with own_marker() also fails when
  // the marker is gone. Use marker_exists() where absence itself is the expected result.
  std::string marker() const { return read_whole_file(state_.data_dir / "running.marker"); }
  bool marker_exists() const { return fs::exists(state_.data_dir / "running.marker"); }
  // The test process plays the running program, so its own process id belongs in the marker. A
  // marker with the right version but another id does not match.
  std::string own_marker() const { return run_marker_text("0.1.23", static_cast<uint64_t>(::getpid())); }
  // Everything beside the install path: temporary folders must not stay.
  std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle_.parent_path())) names.push_back(entry.path().filename());
    // A directory iterator gives entries in no set order, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Must stay in sorted order to match beside_bundle(): the link's name is the beginning of the
  // folder's name, so it comes first.
  const std::vector<std::string> kAsInstalled = {"kelvors-mods", "kelvors-mods-0.1.23"};

  static inline TempDir* keys_folder_ = nullptr;
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_keys_ = nullptr;
  // Declared before the server and the state because members are destroyed in reverse order: the
  // folder that holds the state's data goes after both of them.
  TempDir tmp_;
  UpdateServer server_;
  AppState state_;
  // The update stops the companions through this hook (the application's stops every one it started).
  UpdateServices companions_;
  int companion_stops_ = 0;
  fs::path bundle_;
  int relaunches_ = 0;
  // Both records are filled by the relaunch hook. Once it returns, the install drops the new
  // build, so a look at the disk after install_app_update would come too late.
  std::string at_relaunch_link_;
  std::map<std::string, std::string> at_relaunch_new_build_;
};

// ---- the check ----

TEST_F(AppUpdateTest, HeadNotFoundMeansNoUpdateWithoutAManifestRequest) {
  server_.head("/app/latest.json", 404);
  // A newer version is on offer here on purpose, so the empty result can only come from the HEAD
  // answer.
  serve_manifest("0.1.24");
  auto result = check();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->has_value());
  // The real request carries a time parameter after the path; count() is asked for the path alone.
  EXPECT_EQ(server_.count("HEAD", "/app/latest.json"), 1u);
  EXPECT_EQ(server_.count("GET", "/app/latest.json"), 0u);
}

TEST_F(AppUpdateTest, OtherHeadAnswersLeadToTheManifestRequestWithTheUpdatersOwnHeaders) {
  // Only 404 means that there is no update. A server error on the HEAD is not taken as an answer,
  // and the check goes on to the manifest.
  server_.head("/app/latest.json", 500);
  serve_manifest("0.1.24");
  auto result = check();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(app_update_info_json(**result).dump(), R"({"version":"0.1.24","notes":"Release notes"})");
  EXPECT_EQ((*result)->url, server_.url("/dl/app.tar.gz"));

  const auto log = server_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "HEAD");
  // The two user agents tell which client sent which request: the shared one of the state for the
  // HEAD, the updater's own for the manifest.
  EXPECT_EQ(log[0].header("User-Agent"), "KelvorsMods/0.1.23");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].header("User-Agent"), "KelvorsMods-Updater/0.1.23");
  EXPECT_EQ(log[1].header("Accept"), "application/json");
  // Both ask for the same cache-busted address.
  EXPECT_TRUE(log[1].target.starts_with("/app/latest.json?t=")) << log[1].target;
  EXPECT_EQ(log[0].target, log[1].target);
}

TEST_F(AppUpdateTest, BetaChannelAndABaseWithAQuery) {
  state_.settings.beta = true;
  state_.settings.app_update_base = server_.url("/app/?channel=x");
  // Because the base already has a question mark, the time parameter is joined with & instead.
  // This address is only built and compared; the check below uses a base without a query.
  EXPECT_TRUE(app_update_manifest_url(state_.settings).starts_with(server_.url("/app/?channel=x/beta.json&t=")));
  state_.settings.app_update_base = server_.url("/app/");
  serve_manifest("0.1.25", "c2ln", "/app/beta.json");
  auto result = check();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(to_string((*result)->version), "0.1.25");
  // The beta setting replaces the file name: latest.json is not asked for in addition.
  EXPECT_EQ(server_.count("GET", "/app/latest.json"), 0u);
}

TEST_F(AppUpdateTest, ManifestAnswersOtherThanABody) {
  // An empty 204 answer to the manifest request is a successful check without an offer, while 404
  // and 500 to the same request are errors further down.
  server_.get("/app/latest.json", Answer{204, ""});
  auto none = check();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  // With the HEAD fixed at 200, the different results below come from the manifest answers alone.
  server_.head("/app/latest.json", 200);
  server_.get("/app/latest.json", Answer{404, "not here"});
  EXPECT_EQ(check_error(), "Could not fetch a valid release JSON from the remote");
  server_.get("/app/latest.json", Answer{500, "oops"});
  EXPECT_EQ(check_error(), "Could not fetch a valid release JSON from the remote");
  server_.get("/app/latest.json", Answer{200, "{not json", "application/json"});
  // Only the failure is checked, as the text for broken JSON is that of the parser.
  EXPECT_FALSE(check().ok());
}

TEST_F(AppUpdateTest, PlainHttpBaseGetsItsHeadAndThenTheHttpsText) {
  UpdateServer plain(false);
  state_.settings.app_update_base = plain.url("/app/");
  // The 404 ends the check before the updater looks at the scheme, so a plain http base gives no
  // error here.
  plain.head("/app/latest.json", 404);
  auto none = check();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  plain.head("/app/latest.json", 200);
  EXPECT_EQ(check_error(), "The configured updater endpoint must use a secure protocol like `https`.");
  // One HEAD for each of the two checks. The second went on to the updater, which refused the
  // address before sending its GET.
  EXPECT_EQ(plain.count("HEAD", "/app/latest.json"), 2u);
  EXPECT_EQ(plain.count("GET", "/app/latest.json"), 0u);
}

TEST_F(AppUpdateTest, AnAddressThatDoesNotParseRequestsNothing) {
  // Without a scheme this is no absolute address. The caller gets the parse error, not an empty
  // result that would look like being up to date.
  state_.settings.app_update_base = "mods.test/app";
  EXPECT_EQ(check_error(), "relative URL without a base");
  EXPECT_TRUE(server_.log().empty());
}

TEST_F(AppUpdateTest, ManifestErrorsReachTheCaller) {
  // The version is older than the running 0.1.23, yet the platform error is expected: the lookup
  // of the platform is not skipped because there would be nothing to offer.
  json other_platform = {{"version", "0.1.20"},
                         {"platforms", {{"darwin-x86_64-app", {{"url", "https://x.test/a"}, {"signature", "s"}}}}}};
  serve_body("/app/latest.json", other_platform.dump());
  EXPECT_EQ(check_error(),
            "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");

  // `name` is read as another name for `version`, so the two together count as the same field
  // given twice, even with equal values.
  serve_body("/app/latest.json",
             R"({"version": "0.1.24", "name": "0.1.24", "url": "https://x.test/a", "signature": "s"})");
  EXPECT_EQ(check_error(), "duplicate field `version`");

  // Month 13 makes the date invalid. The optional date still fails the whole manifest when it is
  // present and cannot be read.
  serve_body(
      "/app/latest.json",
      R"({"version": "0.1.24", "pub_date": "2026-13-01T00:00:00Z", "url": "https://x.test/a", "signature": "s"})");
  EXPECT_EQ(check_error(), "invalid value for `pub_date`: input is out of range");
}

TEST_F(AppUpdateTest, VersionsAgainstTheRunningOne) {
  // The first row drops the leading v. In the second, build metadata makes 0.1.23+1 newer than
  // 0.1.23, although semantic versioning itself ignores it for precedence. A pre-release of 0.1.24
  // is still above 0.1.23, and an equal or older version gives no offer.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"v0.1.24", "0.1.24"},    {"0.1.23+1", "0.1.23+1"}, {"0.1.24-beta.1", "0.1.24-beta.1"},
      {"0.1.22", std::nullopt}, {"0.1.23", std::nullopt},
  };
  for (const auto& [manifest_version, offered] : cases) {
    SCOPED_TRACE(manifest_version);
    serve_manifest(manifest_version);
    auto result = check();
    ASSERT_TRUE(result.ok()) << result.error();
    if (offered) {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ(app_update_info_json(**result)["version"], *offered);
    } else {
      EXPECT_FALSE(result->has_value());
    }
  }
  // The pre-release is older than its release.
  EXPECT_EQ(compare_app_versions(*parse_semver("0.1.24-beta.1"), *parse_semver("0.1.24")), std::strong_ordering::less);
}

TEST_F(AppUpdateTest, ManifestWithoutNotesAnswersNull) {
  // This also covers the flat form of the manifest, with url and signature at the top level and no
  // platforms object. Missing notes become an explicit null, so the key is still there for the
  // reader.
  serve_body("/app/latest.json", R"({"version": "0.2.0", "url": "https://x.test/a", "signature": "s"})");
  auto result = check();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(app_update_info_json(**result).dump(), R"({"version":"0.2.0","notes":null})");
}

// The shipped updater trusts the system's roots only: no environment variable makes it trust
// the test certificate.
TEST_F(AppUpdateTest, ShippedUpdaterTrustsOnlyTheSystemRoots) {
  const std::string root = server_.trust_root();
  ScopedEnv cert_file("SSL_CERT_FILE", root);
  ScopedEnv cert_dir("SSL_CERT_DIR", fs::path(root).parent_path().string());
  ScopedEnv curl_bundle("CURL_CA_BUNDLE", root);
  serve_manifest("0.1.24");
  auto shipped = AppUpdater::shipped(state_);
  ASSERT_TRUE(shipped.ok()) << shipped.error();
  // The shared client in state_ trusts the test root, so the HEAD gets through and the TLS error
  // comes from the updater's own client.
  auto result = check_app_update(state_, **shipped);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("error sending request: tls error: ")) << result.error();
  EXPECT_EQ(server_.count("GET", "/app/latest.json"), 0u);  // the handshake failed before any request
}

// ---- the install ----

std::vector<TarEntry> new_app_entries() {
  // Everything lies under one top folder, which the install strips:
  // kelvors-mods-0.1.24/share/notes.txt ends up as share/notes.txt in the new build. Folders come
  // before their contents, and the link's target stays inside the archive.
  return {tar_folder("kelvors-mods-0.1.24/"),
          tar_file("kelvors-mods-0.1.24/kelvors-mods", "new program", 0755),
          tar_folder("kelvors-mods-0.1.24/share/"),
          tar_file("kelvors-mods-0.1.24/share/notes.txt", "new notes"),
          tar_symlink("kelvors-mods-0.1.24/share/current", "notes.txt"),
          tar_marker("kelvors-mods-0.1.24/")};
}

TEST_F(AppUpdateTest, InstallReplacesTheBundleStopsCompanionsAndRelaunches) {
  // The signature is made over the compressed bytes, so exactly this string has to be served;
  // building the archive again is not a substitute to rely on.
  const std::string archive = make_tar_gz(new_app_entries());
  serve_manifest("0.1.24", keys_->sign(archive));
  server_.get("/dl/app.tar.gz", Answer{200, archive});

  // The companions stop once, before the relaunch (the application's hook stopping and reaping
  // every companion is RealUpdateServices' test, in tests/app).
  const Status installed = install_app_update(state_, companions_, *updater());
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(relaunches_, 1);
  // After a successful install the marker stays removed. The failing installs below expect it to
  // be back with this process's id.
  EXPECT_FALSE(marker_exists());
  EXPECT_EQ(companion_stops_, 1);

  // describe_tree prints permission bits in decimal: 493 is 0755, 420 is 0644 and 511 is 0777, the
  // mode Linux reports for a link. The root folder itself is not listed.
  const std::map<std::string, std::string> expected = {
      {"kelvors-mods", "f:new program 493"},
      {"share", "d 493"},
      {"share/notes.txt", "f:new notes 420"},
      {"share/current", "l:notes.txt 511"},
      {"kelvors-mods.install", "f:" + std::string(kTestMarkerText) + " 420"},
  };
  EXPECT_EQ(at_relaunch_new_build_, expected);
  EXPECT_EQ(at_relaunch_link_, "kelvors-mods-0.1.23");
  // The test's relaunch returns, so the new build is dropped at once and the previous one stays.
  EXPECT_EQ(beside_bundle(), (std::vector<std::string>{"kelvors-mods", "kelvors-mods-0.1.23"}));

  const auto log = server_.log();
  const auto download =
      std::find_if(log.begin(), log.end(), [](const UpdateRequest& r) { return r.path == "/dl/app.tar.gz"; });
  // An assertion and not an expectation, because the iterator is dereferenced next.
  ASSERT_NE(download, log.end());
  EXPECT_EQ(download->header("Accept"), "application/octet-stream");
  EXPECT_EQ(download->header("User-Agent"), "KelvorsMods-Updater/0.1.23");
}

// What the last try left in the data folder reaches the page with the offer of the same version,
// while the build it ran before runs: the message for the page's update place, and its reason. A
// record of another version or of another running build says nothing, and a deliberate new try
// removes it.
TEST_F(AppUpdateTest, TheLastTryOfTheOfferedVersionIsAnsweredWithTheOffer) {
  const SemVer offered = parse_semver("0.1.24").value();
  const fs::path record = state_.data_dir / "update-try.txt";
  struct Case {
    const char* what;
    std::string text;
    ordered_json answer;
  };
  // A record has four lines: the outcome, the version tried, the version that was running, and the
  // reason. With 0.1.24 offered to 0.1.23, the fourth row fails on the second line, the fifth on
  // the third line, and the last one ends before the third.
  const std::vector<Case> cases = {
      {"rolled back",
       "failed\n0.1.24\n0.1.23\nit ended within 20 s of showing its page\n",
       {{"closed", false},
        {"reason", "it ended within 20 s of showing its page"},
        {"message", "The update to 0.1.24 could not start on this computer; 0.1.23 is running again."}}},
      {"closed before its page was up",
       "closed\n0.1.24\n0.1.23\nits window was closed before its page had loaded\n",
       {{"closed", true},
        {"reason", "its window was closed before its page had loaded"},
        {"message", "The update to 0.1.24 was closed before it had started; 0.1.23 is still installed."}}},
      {"another version's try", "failed\n0.1.25\n0.1.23\nx\n", nullptr},
      {"a try an older build made", "failed\n0.1.24\n0.1.22\nx\n", nullptr},
      {"a record that does not read", "failed\n0.1.24\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_whole_file(record, c.text);
    EXPECT_EQ(last_try_json(state_.data_dir, "0.1.23", offered), c.answer);
  }
  fs::remove(record);
  EXPECT_EQ(last_try_json(state_.data_dir, "0.1.23", offered), ordered_json(nullptr));

  // The download fails, so the record's removal does not depend on the new try succeeding. The
  // signature over "x" plays no part, since the 404 comes first.
  write_whole_file(record, cases[0].text);
  server_.get("/dl/app.tar.gz", Answer{404, "gone"});
  serve_manifest("0.1.24", keys_->sign("x"));
  EXPECT_FALSE(install_app_update(state_, companions_, *updater()).ok());
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(AppUpdateTest, HostileArchivesLeaveTheBundleAsItWas) {
  // The walk starts at a link and follows it, so this lists the files of the build behind it.
  // Links met further down are described by their target and not entered.
  const auto before = describe_tree(bundle_);
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // The first two entries of each archive are ordinary ones, so the third alone explains the
  // refusal. For the link, app/ is its folder: the first .. reaches the top of the archive and the
  // second leaves it.
  const std::vector<Case> cases = {
      {"a name with ..",
       {tar_folder("app/"), tar_file("app/kelvors-mods", "x", 0755), tar_file("../evil", "x")},
       "the update archive holds an entry that is not allowed: ../evil"},
      {"an absolute name",
       {tar_folder("app/"), tar_file("app/kelvors-mods", "x", 0755), tar_file((tmp_.path() / "evil").string(), "x")},
       "the update archive holds an entry that is not allowed: " + (tmp_.path() / "evil").string()},
      {"a link out",
       {tar_folder("app/"), tar_file("app/kelvors-mods", "x", 0755), tar_symlink("app/escape", "../../evil")},
       "the update archive holds an entry that is not allowed: app/escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_run_marker(state_.data_dir, "0.1.23");
    const std::string archive = make_tar_gz(c.entries);
    // The archives carry a valid signature from the right key, so the refusal has to come from the
    // check of the entries.
    serve_manifest("0.1.24", keys_->sign(archive));
    server_.get("/dl/app.tar.gz", Answer{200, archive});
    relaunches_ = 0;
    const Status installed = install_app_update(state_, companions_, *updater());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "The update could not be installed: " + c.error);
    EXPECT_EQ(describe_tree(bundle_), before);
    EXPECT_EQ(beside_bundle(), kAsInstalled);
    // This is where the absolute name points. A file dropped next to the install path would show
    // in beside_bundle() instead.
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil"));
    EXPECT_EQ(marker(), own_marker());
    EXPECT_EQ(relaunches_, 0);
  }
}

TEST_F(AppUpdateTest, DownloadAndSignatureFailuresPutTheMarkerBack) {
  const auto before = describe_tree(bundle_);
  const std::string archive = make_tar_gz(new_app_entries());
  std::string flipped = archive;
  // Flipping one bit keeps the length, and the expected error is the signature's, not one from
  // unpacking: the bytes are verified before the archive is opened.
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string signature;
    Answer download;
    std::string error;
  };
  // The last two cases differ on purpose. A minisign signature carries the id of its key, so a
  // foreign key is told apart from changed bytes.
  const std::vector<Case> cases = {
      {"a download answering 404", keys_->sign(archive), Answer{404, "gone"},
       "The update could not be installed: Download request failed with status: 404 Not Found"},
      {"bytes that do not match the signature", keys_->sign(archive), Answer{200, flipped},
       "The update could not be installed: The signature verification failed"},
      {"an archive signed with another key", other_keys_->sign(archive), Answer{200, archive},
       "The update could not be installed: The signature was created with a different key than the one provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the marker removed first, finding it afterwards proves that the failed install wrote
    // it, not merely that it was left alone.
    fs::remove(state_.data_dir / "running.marker");
    serve_manifest("0.1.24", c.signature);
    server_.get("/dl/app.tar.gz", c.download);
    const Status installed = install_app_update(state_, companions_, *updater());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(marker(), own_marker());
    EXPECT_EQ(describe_tree(bundle_), before);
    EXPECT_EQ(beside_bundle(), kAsInstalled);
    EXPECT_EQ(relaunches_, 0);
    // These failures all come before the step that stops the companions, so a failed download does
    // not interrupt them.
    EXPECT_EQ(companion_stops_, 0);
  }
}

TEST_F(AppUpdateTest, CheckOutcomesStopTheInstallBeforeTheMarker) {
  // A text that no marker writer produces: both a removal and a rewrite would show in the
  // comparison at the end.
  write_whole_file(state_.data_dir / "running.marker", "left as it was");
  // The offered version equals the running one. The check reports that as an empty result, but an
  // install that was asked for must answer with an error.
  serve_manifest("0.1.23");
  Status installed = install_app_update(state_, companions_, *updater());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "There is no newer version right now.");

  server_.get("/app/latest.json", Answer{500, "oops"});
  installed = install_app_update(state_, companions_, *updater());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(marker(), "left as it was");
  EXPECT_EQ(server_.count("GET", "/dl/app.tar.gz"), 0u);
}

TEST_F(AppUpdateTest, AStalledOrOversizedDownloadFails) {
  const std::string archive = make_tar_gz(new_app_entries());
  serve_manifest("0.1.24", keys_->sign(archive));

  AppUpdaterConfig capped = test_config();
  capped.http.max_body_bytes = 2000;  // the manifest fits, the archive does not
  // The archive is small once compressed, so 4000 zero bytes are added to take the body past the
  // limit of 2000 for sure. They are not covered by the signature, but the limit ends the download
  // before that matters.
  server_.get("/dl/app.tar.gz", Answer{200, archive + std::string(4000, '\0')});
  Status installed = install_app_update(state_, companions_, *updater(capped));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "The update could not be installed: error reading response body: the answer is larger than the limit of "
            "2000 bytes");

  AppUpdaterConfig impatient = test_config();
  // One second in place of the usual 60 keeps the wait for the timeout short.
  impatient.http.low_speed_window = std::chrono::seconds(1);
  server_.get("/dl/app.tar.gz", Answer{200, "", "application/octet-stream", true});
  installed = install_app_update(state_, companions_, *updater(impatient));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "The update could not be installed: error reading response body: operation timed out");
  EXPECT_EQ(marker(), own_marker());
  EXPECT_EQ(beside_bundle(), kAsInstalled);
}

// The program in a folder that is not its own install folder: the check offers the update as
// anywhere, the install changes no byte and says why.
// An update asked for while another build is on trial (it has not yet ended a session cleanly
// after its trial, so the previous build stays beside it) answers in true words what waits for
// what, and touches nothing: not the folder, not the run marker, not the companions. The build on
// trial is seen behind the install path, and while it runs at its relaunch from its own folder,
// before (or without) the install path's switch to it.
TEST_F(AppUpdateTest, AnUpdateDuringAnotherBuildsTrialWaitsForIt) {
  const fs::path opt = tmp_.path() / "opt";
  fs::create_directory(opt / "kelvors-mods-0.1.24");
  write_whole_file(opt / "kelvors-mods-0.1.24" / "kelvors-mods", "tried program");
  fs::permissions(opt / "kelvors-mods-0.1.24" / "kelvors-mods", fs::perms(0755));
  write_install_marker(opt / "kelvors-mods-0.1.24");
  // The running build in this test is 0.1.24, so marker and config must both name it. The closing
  // comparison expects this marker and not own_marker().
  write_run_marker(state_.data_dir, "0.1.24");
  const std::string archive = make_tar_gz({tar_folder("kelvors-mods-0.1.25/"),
                                           tar_file("kelvors-mods-0.1.25/kelvors-mods", "newer program", 0755),
                                           tar_marker("kelvors-mods-0.1.25/")});
  serve_manifest("0.1.25", keys_->sign(archive));
  server_.get("/dl/app.tar.gz", Answer{200, archive});
  struct Case {
    const char* what;
    bool switched;     // the install path leads to the build on trial, the previous build's link beside it
    fs::path running;  // the executable of the running build
    bool watched;      // a watcher judges this start (the started channel)
  };
  const std::vector<Case> cases = {
      {"a later start of the build on trial", true, bundle_ / "kelvors-mods", true},
      {"a start of the build on trial that nothing watches", true, bundle_ / "kelvors-mods", false},
      {"the build on trial at its relaunch, after the switch", true, opt / "kelvors-mods-0.1.24" / "kelvors-mods",
       true},
      {"the build on trial at its relaunch, before the switch", false, opt / "kelvors-mods-0.1.24" / "kelvors-mods",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a link leaves the build folder behind it alone, and removing a name that does not
    // exist is no error, so each case can lay out its links anew.
    fs::remove(bundle_);
    fs::remove(opt / "kelvors-mods.previous");
    if (c.switched) {
      fs::create_directory_symlink("kelvors-mods-0.1.24", bundle_);
      fs::create_directory_symlink("kelvors-mods-0.1.23", opt / "kelvors-mods.previous");
    } else {
      fs::create_directory_symlink("kelvors-mods-0.1.23", bundle_);
    }
    int channel[2] = {-1, -1};
    if (c.watched) {
      ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
      // The variable is set only within this block, so take_started_channel() has to be called
      // before the block ends.
      ScopedEnv told("KELVORS_MODS_STARTED_FD", std::to_string(channel[1]));
      take_started_channel();
      // Makes sure that the case really runs as a watched start; otherwise it would repeat the
      // unwatched one without notice.
      ASSERT_TRUE(running_on_trial());
    }
    // Taken after the links are laid out, and over the whole opt folder, so a changed link counts
    // as much as a changed file.
    const auto before = describe_tree(opt);
    AppUpdaterConfig config = test_config();
    config.current_version = "0.1.24";
    config.executable = c.running;
    const Status installed = install_app_update(state_, companions_, *updater(config));
    if (c.watched) {
      // Done before the assertions, since a failing one leaves the test with the channel still
      // open. The read end is closed only after say_quit(), because writing to a pipe without a
      // reader raises SIGPIPE.
      say_quit();
      ::close(channel[0]);
    }
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(),
              "The update could not be installed: 0.1.24 is still being tried on this computer; the update to 0.1.25 "
              "can start once 0.1.24 has proven itself: keep it open for at least 20 s, close it, and start it "
              "again.");
    EXPECT_EQ(describe_tree(opt), before);
    EXPECT_EQ(marker(), run_marker_text("0.1.24", static_cast<uint64_t>(::getpid())));
    EXPECT_EQ(relaunches_, 0);
    EXPECT_EQ(companion_stops_, 0);
  }
}

TEST_F(AppUpdateTest, OutsideAnInstallFolderTheUpdateIsOfferedButChangesNothing) {
  // The path leads through the link, so the marker is taken from the real build folder. The files
  // written next stand for a user's own, which replacing the folder would lose.
  fs::remove(bundle_ / "kelvors-mods.install");
  write_whole_file(bundle_ / "mytool", "#!/bin/sh\necho mine\n");
  write_whole_file(bundle_ / "backup-script.sh", "rsync -a ~/ /mnt/backup/\n");
  write_whole_file(bundle_ / "notes.txt", "call the dentist\n");
  const auto before = describe_tree(tmp_.path() / "opt");
  const std::string archive = make_tar_gz(new_app_entries());
  serve_manifest("0.1.24", keys_->sign(archive));
  server_.get("/dl/app.tar.gz", Answer{200, archive});

  // The missing marker does not affect the check; only the install looks at the folder.
  auto offered = check();
  ASSERT_TRUE(offered.ok()) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ(to_string((*offered)->version), "0.1.24");

  const Status installed = install_app_update(state_, companions_, *updater());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "The update could not be installed: Failed to move the new app into place: the program is not in an "
            "install folder of its own (" +
                bundle_.string() +
                " holds no kelvors-mods.install); it would have to be "
                "in the folder the install step makes, <prefix>/lib/kelvors-mods/ (cmake --install <build folder> "
                "--prefix <prefix>)");
  EXPECT_EQ(describe_tree(tmp_.path() / "opt"), before);
  EXPECT_EQ(marker(), own_marker());
  EXPECT_EQ(relaunches_, 0);
  EXPECT_EQ(companion_stops_, 0);
}

// The update writes beside the install path only: where that folder may not be written, nothing
// changes.
TEST_F(AppUpdateTest, AnInstallPathWhoseFolderTheUserCannotWriteIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
  const auto before = describe_tree(tmp_.path() / "opt");
  const std::string archive = make_tar_gz(new_app_entries());
  serve_manifest("0.1.24", keys_->sign(archive));
  server_.get("/dl/app.tar.gz", Answer{200, archive});
  // Without write permission on this folder no entry can be created, renamed or removed in it,
  // although the build folder below stays writable.
  fs::permissions(bundle_.parent_path(), fs::perms(0555));
  const Status installed = install_app_update(state_, companions_, *updater());
  // Restored before the first assertion: a failing one returns from the test, and the temporary
  // folder could not be cleared out with this mode still set.
  fs::permissions(bundle_.parent_path(), fs::perms(0755));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "The update could not be installed: Failed to move the new app into place: the folder " +
                bundle_.parent_path().string() +
                " cannot be written (Permission denied (os error 13)); update the program as the user who installed "
                "it, or install it once more into a folder you can write.");
  EXPECT_EQ(describe_tree(tmp_.path() / "opt"), before);
  EXPECT_EQ(marker(), own_marker());
}

}  // namespace
}  // namespace km

namespace km {
namespace {

// The commands build the shipped updater; a plain-http base keeps them off the network.
TEST(AppUpdateCommands, AnswerNullOrTheCheckText) {
  TempDir tmp;
  UpdateServer plain(false);
  AppState state;
  UpdateServices companions;
  set_up_test_state(state, tmp.path(), {.http = true});
  state.settings.app_update_base = plain.url("/app");
  plain.head("/app/latest.json", 404);
  auto none = app_update_check_command(state, json::object());
  ASSERT_TRUE(none.ok()) << none.error();
  // Where the check gives an empty result, the command answers JSON null and not an error.
  EXPECT_TRUE(none->is_null());
  // The HEAD still answers 404, so the same outcome that is null for the check command is an error
  // for the install command.
  auto nothing_to_install = app_update_install_command(state, companions, json::object());
  ASSERT_FALSE(nothing_to_install.ok());
  EXPECT_EQ(nothing_to_install.error(), "There is no newer version right now.");

  // 405 is not 404, so the check goes on to the updater, which refuses the plain http address
  // before any GET.
  plain.head("/app/latest.json", 405);
  auto refused = app_update_check_command(state, json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(plain.count("GET", "/app/latest.json"), 0u);
}

}  // namespace
}  // namespace km
