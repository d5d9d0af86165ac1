/*
 * Checks that installing a companion either replaces its folder as a whole or leaves it as it was,
 * and that updating one wraps a download, a stop and a restart around that install. The first
 * fixture hands zip bytes straight to install_companion, with a rename hook that can be made to
 * fail, and compares the folder with a snapshot taken beforehand. The second serves the zip from a
 * local HTTP server and drives update_companion against a real child process, whose record file
 * tells the test that it is up. Expected checksums are computed from the same zip bytes, so a
 * mismatch has to be set up on purpose.
 */
#include "companion/companion_install.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "archive/zip_writer.h"
#include "companion/companion_launch.h"
#include "companion/companion_state.h"
#include "companion/companion_stop.h"
#include "companion_fixtures.h"
#include "core/app_state.h"
#include "core/sha256.h"
#include "support/test_app_state.h"
#include "support/test_server.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

// Every file under `root` with its bytes, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // A missing root gives an empty map, so an install that has vanished compares unequal to its
  // snapshot instead of throwing. Only regular files are collected; an empty directory left behind
  // would not show up.
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = testing::read_text(entry.path());
  }
  return files;
}

// The fake companion as a release archive: the package, and bin/run without execute bits.
std::string fake_companion_zip(const std::string& marker = "new") {
  const fs::path source = testing::fake_companion_source();
  // Mode 0100644 is a regular file with rw-r--r--, so execute bits found on bin/run later must
  // have been set by the install. The marker text changes the archive's bytes and with them its
  // checksum, which gives the tests two readable zips with different hashes.
  return testing::make_zip({
      ZipEntry::file("fake_companion/__init__.py", testing::read_text(source / "fake_companion/__init__.py")),
      ZipEntry::file("fake_companion/__main__.py", testing::read_text(source / "fake_companion/__main__.py")),
      ZipEntry::unix_file("bin/run", testing::read_text(source / "bin/run"), 0100644),
      ZipEntry::file("marker.txt", marker),
  });
}

// Adds no build of its own, and its checksum covers exactly the given bytes. Version 2.0 differs
// from the 1.0 that the fixtures install first.
Companion python_companion(const std::string& zip) {
  Companion c = testing::fake_companion("http://127.0.0.1:" + std::to_string(testing::unused_port()));
  c.version = "2.0";
  c.sha256 = sha256_hex(zip);
  return c;
}

// Moves the zip's checksum to the linux-x86_64 build and replaces the companion's own, so an
// install passes only if it picks the build and checks that build's checksum. An exe the zip lacks
// gives a build that matches its checksum but cannot run.
Companion build_companion(const std::string& zip, const std::string& exe = "bin/run") {
  Companion c = python_companion(zip);
  c.sha256 = std::string(64, '0');
  c.builds["linux-x86_64"] = CompanionBuild{"https://example.invalid/b.zip", sha256_hex(zip), exe, {}, {}};
  return c;
}

// Works on a folder of plain text files, with no process involved. The companion id kfoo has an
// earlier install; any other id starts from nothing.
class CompanionInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // An earlier install that must survive every failure whole.
    testing::write_text(dir() / "marker.txt", "old");
    // The archive has no sub folder, so this file tells a replaced folder from one that was merely
    // unpacked over.
    testing::write_text(dir() / "sub/keep.txt", "keep");
    testing::write_text(dir() / ".version", "1.0");
    // Taken after the last write, or the comparison would fail on files that SetUp itself added.
    before = tree_of(dir());
  }
  fs::path dir() const { return companion_path(data.path(), "kfoo"); }
  // Wraps the configured rename: calls that match the predicate fail with EBUSY, the rest go to
  // the real function. The real one is copied out first, since the new hook would otherwise call
  // itself. The hook keeps a pointer to the fixture for counting, so the config must not outlive
  // the test.
  CompanionConfig failing_rename(std::function<bool(const fs::path&, const fs::path&)> fails) {
    CompanionConfig config;
    config.timings.rename_retry = std::chrono::milliseconds(1);
    auto real = config.files.rename;
    config.files.rename = [real, fails, this](const fs::path& from, const fs::path& to) {
      ++renames;
      if (fails(from, to)) return std::make_error_code(std::errc::device_or_resource_busy);
      return real(from, to);
    };
    return config;
  }
  // Besides the unchanged tree, no half-made new folder may remain next to it.
  void expect_old_install_intact() {
    EXPECT_EQ(tree_of(dir()), before);
    EXPECT_FALSE(fs::exists(companion_new_path(data.path(), "kfoo")));
  }

  testing::TempDir data;
  std::map<std::string, std::string> before;
  // Counts every call through the hook, failed ones included.
  int renames = 0;
};

TEST_F(CompanionInstall, ABuildIsUnpackedMadeExecutableLabelledAndSwappedIn) {
  const std::string zip = fake_companion_zip();
  ASSERT_TRUE(install_companion(data.path(), "kfoo", build_companion(zip), zip).ok());
  EXPECT_EQ(testing::read_text(dir() / "marker.txt"), "new");
  // Gone because the new folder took the old one's place; a merge would have kept it.
  EXPECT_FALSE(fs::exists(dir() / "sub"));
  // The suffix records that a build was installed and not the Python form of the same version.
  // That is why the two checks below disagree about being up to date, although both companions are
  // version 2.0.
  EXPECT_EQ(testing::read_text(dir() / ".version"), "2.0+standalone");
  struct stat info {};
  ASSERT_EQ(::stat((dir() / "bin/run").c_str(), &info), 0);
  // All three execute bits are required, for owner, group and others; the mask alone would let a
  // single one pass.
  EXPECT_EQ(info.st_mode & 0111, 0111u);
  EXPECT_FALSE(fs::exists(companion_old_path(data.path(), "kfoo")));
  EXPECT_TRUE(companion_up_to_date(data.path(), "kfoo", build_companion(zip)));
  EXPECT_FALSE(companion_up_to_date(data.path(), "kfoo", python_companion(zip)));

  // A first install has nothing to move aside.
  ASSERT_TRUE(install_companion(data.path(), "kbar", python_companion(zip), zip).ok());
  EXPECT_EQ(testing::read_text(companion_path(data.path(), "kbar") / ".version"), "2.0");
}

TEST_F(CompanionInstall, FailuresLeaveTheOldInstallWhole) {
  const std::string zip = fake_companion_zip();
  // The bytes are a good archive and only the expected hash is wrong, so the refusal can come from
  // nothing but the checksum.
  Companion wrong = python_companion(zip);
  wrong.sha256 = std::string(64, 'f');
  EXPECT_EQ(install_companion(data.path(), "kfoo", wrong, zip).error(),
            "The download did not match its checksum (expected " + std::string(64, 'f') + ", got " + sha256_hex(zip) +
                "). Nothing was changed.");
  expect_old_install_intact();

  // Here the checksum matches and the archive can be read; the install fails because the program
  // the build names is not in it.
  EXPECT_EQ(install_companion(data.path(), "kfoo", build_companion(zip, "bin/missing"), zip).error(),
            "the companion download has no bin/missing");
  expect_old_install_intact();

  // Starts with the signature of a zip entry, but no archive follows. The checksum is taken from
  // these same bytes and therefore matches, which leaves the unpacking to refuse them.
  const std::string broken = "PK\x03\x04 not really a zip";
  Companion broken_companion = python_companion(broken);
  EXPECT_FALSE(install_companion(data.path(), "kfoo", broken_companion, broken).ok());
  expect_old_install_intact();
}

TEST_F(CompanionInstall, AFolderStillInUseIsRetriedThenReported) {
  const std::string zip = fake_companion_zip();
  const fs::path old = companion_old_path(data.path(), "kfoo");
  // Matches on the target, so it blocks the first step of the swap, moving the installed folder
  // aside.
  auto config = failing_rename([old](const fs::path&, const fs::path& to) { return to == old; });
  EXPECT_EQ(install_companion(data.path(), "kfoo", python_companion(zip), zip, config).error(),
            "its files are still in use (Device or resource busy (os error 16)). If the companion is running outside "
            "this app, close it and try again.");
  // The move aside is tried 16 times before the install gives up. The 1 ms retry delay from
  // failing_rename keeps that short.
  EXPECT_EQ(renames, 16);
  expect_old_install_intact();
}

TEST_F(CompanionInstall, AFailingFinalRenamePutsTheOldInstallBack) {
  const std::string zip = fake_companion_zip();
  const fs::path fresh = companion_new_path(data.path(), "kfoo");
  // Matches on the source, so only moving the new folder into place fails. The old folder is moved
  // aside, this step fails, and moving the old folder back succeeds because its source is a
  // different path.
  auto config = failing_rename([fresh](const fs::path& from, const fs::path&) { return from == fresh; });
  EXPECT_EQ(install_companion(data.path(), "kfoo", python_companion(zip), zip, config).error(),
            "Device or resource busy (os error 16)");
  expect_old_install_intact();
  // The set-aside folder was renamed back rather than copied, so nothing may be left under its
  // name.
  EXPECT_FALSE(fs::exists(companion_old_path(data.path(), "kfoo")));
}

// Serves the companion archive on 127.0.0.1 and counts its requests.
class ArchiveServer {
 public:
  // The route runs on the server's side while the test calls serve, so both take the mutex around
  // the status and body.
  ArchiveServer()
      : server_([this](httplib::Server& http) {
          http.Get("/c.zip", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = status_;
            res.set_content(body_, "application/zip");
          });
        }) {}
  // Sets the answer for requests that come later, so it must be called before the update that
  // downloads.
  void serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url() const { return server_.url("/c.zip"); }
  int requests() const { return static_cast<int>(server_.count("/c.zip")); }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  testing::TestServer server_;  // last: it stops before what its routes use is gone
};

// Runs whole updates against a temporary data folder in which version 1.0 of the fake companion is
// installed.
class UpdateCompanion : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_up_test_state(state, root.path() / "data", {.http = true});
    companions.manager = std::make_shared<CompanionManager>(testing::test_config());
    testing::install_fake_companion(state.data_dir, "kfoo", "1.0");
  }
  // Runs before the members are destroyed, so a companion still running is stopped while its data
  // folder exists.
  void TearDown() override { stop_all_companions(*companions.manager, state.data_dir); }
  Companion release(const std::string& zip) {
    Companion c = python_companion(zip);
    c.url = server.url();
    // The fake listens where the page says, never on the shared default port.
    c.args = {"--port",     c.page.substr(c.page.rfind(':') + 1),
              "--record",   (root.path() / "record.json").string(),
              "--max-life", "60"};
    return c;
  }
  // Returns the pid the companion itself reported, or -1 if no record came. It uses EXPECT because
  // ASSERT returns without a value and does not compile in a function that returns one.
  pid_t start(const Companion& companion) {
    EXPECT_TRUE(start_tracked_companion(*companions.manager, state.data_dir, "kfoo", companion, std::nullopt).ok());
    auto seen = testing::wait_for_record(root.path() / "record.json");
    EXPECT_FALSE(seen.is_null()) << testing::read_text(companion_log_path(state.data_dir, "kfoo"));
    // Removed so that a later wait cannot mistake this process's record for that of the next one.
    fs::remove(root.path() / "record.json");
    return seen.is_null() ? -1 : seen["pid"].get<int>();
  }
  bool running(const Companion& c) { return companion_running(*companions.manager, state.data_dir, "kfoo", c.module); }

  testing::TempDir root;
  AppState state;
  CompanionState companions;
  ArchiveServer server;
};

TEST_F(UpdateCompanion, NotRunningIsOnlyInstalled) {
  const std::string zip = fake_companion_zip();
  server.serve(200, zip);
  auto updated = update_companion(state, companions, "kfoo", release(zip));
  ASSERT_TRUE(updated.ok()) << updated.error();
  // The value tells whether a companion was started again, which is separate from the update
  // having succeeded.
  EXPECT_FALSE(*updated);
  EXPECT_TRUE(companions.manager->children.value.empty());
  EXPECT_EQ(testing::read_text(companion_path(state.data_dir, "kfoo") / ".version"), "2.0");
}

TEST_F(UpdateCompanion, RunningIsStoppedUpdatedAndStartedAgain) {
  const std::string zip = fake_companion_zip();
  server.serve(200, zip);
  const Companion companion = release(zip);
  const pid_t before = start(companion);
  auto updated = update_companion(state, companions, "kfoo", companion);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_TRUE(*updated);
  // The old process is gone and yet a companion runs, so it must be a new process.
  EXPECT_TRUE(testing::process_gone(before));
  EXPECT_TRUE(running(companion));
  EXPECT_EQ(testing::read_text(companion_path(state.data_dir, "kfoo") / "marker.txt"), "new");
}

TEST_F(UpdateCompanion, ABadChecksumRestartsOnTheOldFiles) {
  const std::string zip = fake_companion_zip();
  // A readable archive that differs only in its marker, so nothing but the checksum can reject it.
  const std::string tampered = fake_companion_zip("tampered");
  server.serve(200, tampered);
  const Companion companion = release(zip);
  const pid_t before = start(companion);
  auto updated = update_companion(state, companions, "kfoo", companion);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), "The download did not match its checksum (expected " + sha256_hex(zip) + ", got " +
                                 sha256_hex(tampered) + "). Nothing was changed.");
  // The running companion had already been stopped when the checksum failed. A failed install must
  // therefore still lead to a restart, here on the 1.0 files.
  EXPECT_TRUE(testing::process_gone(before));
  EXPECT_TRUE(running(companion));
  EXPECT_EQ(testing::read_text(companion_path(state.data_dir, "kfoo") / ".version"), "1.0");
}

TEST_F(UpdateCompanion, AFailedDownloadStopsNothingAndPlainHttpIsRefused) {
  const std::string zip = fake_companion_zip();
  server.serve(404, "gone");
  const Companion companion = release(zip);
  const pid_t before = start(companion);
  auto updated = update_companion(state, companions, "kfoo", companion);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), server.url() + ": HTTP 404 Not Found");
  // Unlike a bad checksum, a failed download is noticed before the stop, so the same process is
  // still alive.
  EXPECT_FALSE(testing::process_gone(before));

  Companion insecure = companion;
  insecure.url = "http://example.invalid/c.zip";
  EXPECT_EQ(update_companion(state, companions, "kfoo", insecure).error(),
            "The companion download address http://example.invalid/c.zip is not a secure (https) address.");
  // One request in all: the 404 was not tried again, and the refused address did not lead back to
  // this server.
  EXPECT_EQ(server.requests(), 1);
  EXPECT_FALSE(testing::process_gone(before));
}

}  // namespace
}  // namespace km
