/*
 * Runs the self-test against a local fake download server and compares what it prints, the report
 * file it writes and its exit status with exact expected text. A test fills a SelftestServer with
 * mods, swaps single answers where it wants a failure, and publishes the catalog last, since the
 * catalog is a snapshot of the mods added so far. The first group calls run_selftest inside the
 * test process through run(), with options that keep it away from any real game folder. The group
 * compiled under KM_APP_EXE starts the built executable as a child process instead, to check
 * signals, leftover processes and leftover folders. Two small tests at the end cover the helpers
 * that quote text and look for missing seed files.
 */
#include "selftest/selftest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "archive/zip_writer.h"
#include "companion/companion_fixtures.h"
#include "companion/local_client.h"
#include "core/files.h"
#include "core/process.h"
#include "core/sha256.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::FakeServer;
using km::testing::TempDir;

// A download server with a catalog of plain mods: each has a main folder whose TOC names its
// version, and some have seed files.
class SelftestServer {
 public:
  // Serves the mod's zip and its release document at once, but only remembers the catalog entry,
  // so the mod stays out of the catalog until publish(). Tests that want a broken or different
  // release serve the same path again after this call.
  void add_mod(const std::string& id, const std::string& version, const json& extra = json::object()) {
    const std::string folder = "Kelvors_" + id;
    const std::string zip = testing::make_zip(
        {testing::ZipEntry::folder(folder + "/"),
         testing::ZipEntry::file(folder + "/" + folder + ".toc", "## Title: " + id + "\n## Version: " + version + "\n"),
         testing::ZipEntry::file(folder + "/core.lua", "-- " + id + "\n")});
    server.serve("/zips/" + id + ".zip", zip, 200, "application/zip");
    // The checksum is taken from the very bytes served above, so the release passes the check
    // until a test replaces the zip or this document.
    server.serve(
        "/mods/" + id + "/latest.json",
        json{{"version", version}, {"url", server.url("/zips/" + id + ".zip")}, {"sha256", sha256_hex(zip)}}.dump());
    json mod = {{"id", id},
                {"name", "Mod " + id},
                {"description", "d"},
                {"latest", server.url("/mods/" + id + "/latest.json")},
                {"folders", {folder}}};
    // Merges at the top level: a key in `extra` such as "seed_files" is added, and one that is
    // already there replaces the default value whole.
    mod.update(extra);
    mods.push_back(mod);
  }
  // Writes out the list as it stands now. A mod added afterwards is missing from the served
  // catalog until this is called again.
  void publish() { server.serve("/catalog.json", json{{"schema", 1}, {"mods", mods}}.dump()); }
  std::string catalog_url() { return server.url("/catalog.json"); }

  FakeServer server;
  // Starts as an array rather than null, so that a site without mods still publishes "mods": [].
  json mods = json::array();
};

// What one in-process run gave back. `code` starts at -1, which is neither of the statuses the
// tests expect, and `file` stays empty when the report could not be read.
struct SelftestRun {
  int code = -1;
  std::string out;
  std::string file;
};

// Options for a run that finds no installed game and wastes no time: both search paths lie in the
// caller's temporary folder, where nothing creates them, and the pauses are cut to 10 ms.
SelftestOptions quiet_options(const TempDir& nowhere) {
  SelftestOptions options;
  options.game_search = GameSearchPlaces{nowhere.path() / "product.db", {nowhere.path() / "no-game"}};
  options.probe_pause = std::chrono::milliseconds(10);
  options.stop_pause = std::chrono::milliseconds(10);
  return options;
}

// Runs the self-test in this process with the standard output captured. The report goes into a
// folder that lives only as long as this call, so it is read into the result before returning.
SelftestRun run(const std::string& catalog_url, const SelftestOptions& options) {
  TempDir out;
  const std::string report = (out.path() / "report.txt").string();
  SelftestRun result;
  ::testing::internal::CaptureStdout();
  result.code = run_selftest(report, catalog_url, options);
  result.out = ::testing::internal::GetCapturedStdout();
  auto file = read_file_bytes(report);
  // A report that is not there leaves `file` empty instead of stopping here, and the caller's
  // comparison of `file` with `out` then fails.
  if (file.ok()) result.file = *file;
  return result;
}

// Names in the temporary folder that a self-test run of this process would use.
std::vector<std::string> run_folders_left() {
  std::vector<std::string> left;
  // The process id keeps the folders of other test processes running at the same time out of the
  // list, and the dash after it keeps id 12 from matching a folder of id 123.
  const std::string prefix = "kelvors-mods-selftest-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) left.push_back(name);
  }
  return left;
}

// The whole report of a passing run, in catalog order. Only alpha has seed files, so beta gets an
// install line and no seed line.
TEST(Selftest, PlainModsWithSeedFilesPass) {
  TempDir nowhere;
  SelftestServer site;
  site.add_mod("alpha", "1.2.0", {{"seed_files", {{"Kelvors_alpha/Settings.lua", "x = 1\n"}}}});
  site.add_mod("beta", "0.3.0");
  site.publish();

  const SelftestRun result = run(site.catalog_url(), quiet_options(nowhere));
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out,
            "kelvors-mods selftest 0.1.23 on linux-x86_64\n"
            "ok   resolve the picked World of Warcraft folder\n"
            "ok   read the catalog " +
                site.catalog_url() +
                "\n"
                "ok   alpha: install Stable 1.2.0 (sha256 checked), TOC reads Some(\"1.2.0\")\n"
                "ok   alpha: seed files in place (1 of 1)\n"
                "ok   beta: install Stable 0.3.0 (sha256 checked), TOC reads Some(\"0.3.0\")\n"
                "PASS\n");
  // The report file must hold the same bytes as the standard output, final newline included.
  EXPECT_EQ(result.file, result.out);
  EXPECT_TRUE(run_folders_left().empty());
  // Plain GETs with the self-test's own user agent and no cache-busting parameter.
  for (const auto& request : site.server.log()) {
    EXPECT_EQ(request.header("User-Agent"), "KelvorsMods-selftest");
    EXPECT_EQ(request.target, request.path);
  }
}

// The fake companion's package as a Python companion download.
std::string fake_companion_zip() {
  std::vector<testing::ZipEntry> entries;
  for (const char* file : {"__init__.py", "__main__.py"}) {
    auto text = read_file_bytes(fs::path(km::testing::fake_companion_source()) / "fake_companion" / file);
    EXPECT_TRUE(text.ok());
    // A file that could not be read has already failed the test above; an empty entry takes its
    // place so that the result is not dereferenced.
    entries.push_back(testing::ZipEntry::file(std::string("fake_companion/") + file, text.ok() ? *text : ""));
  }
  return testing::make_zip(entries);
}

// The mod "quorral", whose release brings the fake companion as a Python program; `launch` adds
// the companion's page and arguments.
void add_mod_with_companion(SelftestServer& site, const json& launch = json::object()) {
  const std::string zip = fake_companion_zip();
  site.server.serve("/companion.zip", zip, 200, "application/zip");
  // Must come before the two serve calls below: add_mod puts its own zip and a release without a
  // companion on the same paths, and the later answers have to win. Its catalog entry is kept as
  // it is.
  site.add_mod("quorral", "2.0.0");
  // Built anew because the release document below needs the checksum of the exact bytes served,
  // and add_mod keeps its zip to itself.
  const std::string mod_zip =
      testing::make_zip({testing::ZipEntry::file("Kelvors_quorral/Kelvors_quorral.toc", "## Version: 2.0.0\n")});
  site.server.serve("/zips/quorral.zip", mod_zip, 200, "application/zip");
  json companion = {{"version", "0.5.0"},
                    {"url", site.server.url("/companion.zip")},
                    {"sha256", sha256_hex(zip)},
                    {"module", "fake_companion"}};
  // Adds "page" and "args" when the caller gives them; with the default empty object the companion
  // has neither.
  companion.update(launch);
  site.server.serve("/mods/quorral/latest.json", json{{"version", "2.0.0"},
                                                      {"url", site.server.url("/zips/quorral.zip")},
                                                      {"sha256", sha256_hex(mod_zip)},
                                                      {"companion", companion}}
                                                     .dump());
}

// The companion's page and arguments when it listens on `port`.
json companion_on_port(int port, const std::vector<std::string>& arguments) {
  // Two plain strings in braces make a JSON array, not an object, so push_back can go on adding to
  // it. Port 4000 with {"--max-life", "30"} gives ["--port", "4000", "--max-life", "30"].
  json args = {"--port", std::to_string(port)};
  for (const auto& argument : arguments) args.push_back(argument);
  return {{"page", "http://127.0.0.1:" + std::to_string(port)}, {"args", args}};
}

TEST(Selftest, APlainModAndAModWithAPythonCompanionPass) {
  TempDir nowhere;
  SelftestServer site;
  site.add_mod("plain", "1.0.0", {{"seed_files", {{"Kelvors_plain/Seed.lua", "s = 1\n"}}}});
  // Chosen before the release is written, because the page address and the companion's --port
  // argument have to name the same port.
  const int port = km::testing::unused_port();
  const std::string page = "http://127.0.0.1:" + std::to_string(port);
  add_mod_with_companion(site, companion_on_port(port, {"--max-life", "30"}));
  site.publish();

  SelftestOptions options = quiet_options(nowhere);
  options.companion = km::testing::test_config(std::make_shared<SteadyCompanionClock>());
  options.probe_pause = std::chrono::milliseconds(200);  // Python takes a moment to listen
  const SelftestRun result = run(site.catalog_url(), options);
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_EQ(result.out,
            "kelvors-mods selftest 0.1.23 on linux-x86_64\n"
            "ok   resolve the picked World of Warcraft folder\n"
            "ok   read the catalog " +
                site.catalog_url() +
                "\n"
                "ok   plain: install Stable 1.0.0 (sha256 checked), TOC reads Some(\"1.0.0\")\n"
                "ok   plain: seed files in place (1 of 1)\n"
                "ok   quorral: install Stable 2.0.0 (sha256 checked), TOC reads Some(\"2.0.0\")\n"
                "ok   quorral: companion 0.5.0 unpacked (Python)\n"
                "ok   quorral: companion started and answered at " +
                page +
                "\n"
                "ok   quorral: companion stopped\n"
                "PASS\n");
  EXPECT_EQ(result.file, result.out);
  EXPECT_TRUE(run_folders_left().empty());
  EXPECT_EQ(probe_companion_page(page).kind, PageProbe::Kind::Free);  // nothing left listening
}

// A missing Python is no failure: the companion is still downloaded and unpacked, its start is
// reported as "info" instead of "ok" or "FAIL", and the run passes with status 0. No page or
// arguments are given, as nothing is started.
TEST(Selftest, APythonCompanionWithoutPythonIsSkipped) {
  TempDir nowhere;
  SelftestServer site;
  add_mod_with_companion(site);
  site.publish();
  SelftestOptions options = quiet_options(nowhere);
  // The one Python path handed over lies in the empty temporary folder and is not created, so the
  // lookup finds no interpreter even on a machine that has one.
  options.companion =
      km::testing::test_config(std::make_shared<SteadyCompanionClock>(), {(nowhere.path() / "no-python").string()});
  const SelftestRun result = run(site.catalog_url(), options);
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_TRUE(
      result.out.ends_with("ok   quorral: companion 0.5.0 unpacked (Python)\n"
                           "info quorral: no Python here, companion start skipped\n"
                           "PASS\n"))
      << result.out;
}

// Without a catalog there are no mods to go through, so the report ends right after the failed
// step with a count of 1. The report file is still written and the run folder still removed.
TEST(Selftest, AMissingCatalogEndsTheRunAtOnce) {
  TempDir nowhere;
  // Nothing is served here, so the request for the catalog is answered with 404.
  FakeServer server;
  const std::string url = server.url("/catalog.json");
  const SelftestRun result = run(url, quiet_options(nowhere));
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out,
            "kelvors-mods selftest 0.1.23 on linux-x86_64\n"
            "ok   resolve the picked World of Warcraft folder\n"
            "FAIL read the catalog " +
                url +
                ": HTTP 404 Not Found\n"
                "FAILED 1 step(s)\n");
  EXPECT_EQ(result.file, result.out);
  EXPECT_TRUE(run_folders_left().empty());
}

// Four mods give five failed steps: alpha fails twice, for its install and for its seed files,
// while "bad id", nodoc and vform fail once each. The total in the last line depends on every one
// of them being reached.
TEST(Selftest, EachFailedStepIsCountedAndTheRunGoesOn) {
  TempDir nowhere;
  SelftestServer site;
  site.add_mod("alpha", "1.2.0", {{"seed_files", {{"Kelvors_alpha/A.lua", "a"}, {"Kelvors_alpha/B.lua", "b"}}}});
  // Replaces alpha's good zip. As nothing gets installed, both seed files are missing as well, and
  // they are listed in the order of the catalog.
  site.server.serve("/zips/alpha.zip", "gone", 404, "text/plain");
  site.add_mod("bad id", "1.0.0");
  site.add_mod("nodoc", "1.0.0");
  // The document is valid JSON, but its version is a number where a string belongs, so it yields
  // no release to offer.
  site.server.serve("/mods/nodoc/latest.json", "{\"version\": 5}");
  site.add_mod("vform", "1.0.0");
  // Sixty-four times 'a' has the form of a SHA-256 in hex, so the failure comes from comparing it
  // with the downloaded zip and not from its shape.
  site.server.serve(
      "/mods/vform/latest.json",
      json{{"version", "v1.0.0"}, {"url", site.server.url("/zips/vform.zip")}, {"sha256", std::string(64, 'a')}}
          .dump());
  site.publish();

  const SelftestRun result = run(site.catalog_url(), quiet_options(nowhere));
  EXPECT_EQ(result.code, 1);
  const std::string expected_prefix =
      "kelvors-mods selftest 0.1.23 on linux-x86_64\n"
      "ok   resolve the picked World of Warcraft folder\n"
      "ok   read the catalog " +
      site.catalog_url() +
      "\n"
      "FAIL alpha: install Stable 1.2.0 (sha256 checked), TOC reads None: HTTP 404 Not Found\n"
      "FAIL alpha: seed files in place (0 of 2), missing Kelvors_alpha/A.lua, Kelvors_alpha/B.lua\n"
      "FAIL bad id: ";
  // Compares the start of the report as text, so that a mismatch shows both sides. The prefix
  // stops at "bad id: ", which leaves the wording of that reason open.
  EXPECT_EQ(result.out.substr(0, expected_prefix.size()), expected_prefix) << result.out;
  EXPECT_NE(result.out.find("\nFAIL nodoc: no release to offer ("), std::string::npos) << result.out;
  // The checksum of vform's release is wrong, so nothing is installed and the TOC has nothing.
  EXPECT_NE(result.out.find("\nFAIL vform: install Stable v1.0.0 (sha256 checked), TOC reads None: "),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("\nFAILED 5 step(s)\n")) << result.out;
  EXPECT_EQ(result.file, result.out);
}

TEST(Selftest, TheTocIsComparedByteForByte) {
  TempDir nowhere;
  SelftestServer site;
  site.add_mod("alpha", "1.2.0");
  // The release says "v1.2.0" while the TOC says "1.2.0": the same version, but not the same text.
  const std::string zip =
      testing::make_zip({testing::ZipEntry::file("Kelvors_alpha/Kelvors_alpha.toc", "## Version: 1.2.0\n")});
  // Zip and release are replaced together with a matching checksum, so the install itself works
  // and only the comparison of versions can fail.
  site.server.serve("/zips/alpha.zip", zip, 200, "application/zip");
  site.server.serve(
      "/mods/alpha/latest.json",
      json{{"version", "v1.2.0"}, {"url", site.server.url("/zips/alpha.zip")}, {"sha256", sha256_hex(zip)}}.dump());
  site.publish();
  const SelftestRun result = run(site.catalog_url(), quiet_options(nowhere));
  // The line ends right after the version that was read: with the install done there is no error
  // to append, unlike the failed downloads in the test above.
  EXPECT_NE(result.out.find("\nFAIL alpha: install Stable v1.2.0 (sha256 checked), TOC reads Some(\"1.2.0\")\n"),
            std::string::npos)
      << result.out;
}

// A report that cannot be written is still printed whole, and the run says where it could not write
// it and why, and ends with status 1 although every step passed.
TEST(Selftest, AReportPathThatCannotBeWrittenStillPrintsAndSaysSo) {
  TempDir nowhere;
  SelftestServer site;
  // Published without any mod, so the catalog is an empty list and the run consists of the folder
  // step and the catalog step.
  site.publish();
  // The folder "missing" is not created, so opening the report fails with error 2, the text
  // expected below.
  const std::string report = (nowhere.path() / "missing" / "r.txt").string();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_selftest(report, site.catalog_url(), quiet_options(nowhere));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.ends_with("\nPASS\n")) << out;
  EXPECT_EQ(errors, "kelvors-mods selftest: could not write the report to " + report +
                        ": No such file or directory (os error 2)\n");
}

#ifdef KM_APP_EXE
// The executable's own --selftest, with no display, no Wayland and no session bus to lean on.
TEST(SelftestExecutable, PassesWithoutADisplayOrASessionBus) {
  TempDir work;
  SelftestServer site;
  site.add_mod("alpha", "1.2.0");
  site.publish();
  const std::string report = (work.path() / "report.txt").string();
  const std::string out_file = (work.path() / "stdout.txt").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only adjusts its environment and output and then becomes the executable. It leaves
  // through _exit on failure, so that it does not run the test program's exit handlers or flush
  // its buffers a second time.
  if (child == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("HOME", work.path().c_str(), 1);
    // Status 120 means the output could not be redirected and 121 that the executable could not be
    // started, which tells both apart from the self-test's own 0 and 1.
    if (!std::freopen(out_file.c_str(), "w", stdout)) ::_exit(120);
    ::execl(KM_APP_EXE, KM_APP_EXE, "--selftest", report.c_str(), site.catalog_url().c_str(), nullptr);
    ::_exit(121);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only for a child that exited by itself, so a child ended by a signal
  // has to stop the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto printed = read_file_bytes(out_file);
  auto written = read_file_bytes(report);
  // Both results are dereferenced below, so a file that could not be read ends the test first.
  ASSERT_TRUE(printed.ok() && written.ok());
  EXPECT_EQ(*printed, *written);
  EXPECT_TRUE(
      printed->ends_with("ok   alpha: install Stable 1.2.0 (sha256 checked), TOC reads Some(\"1.2.0\")\nPASS\n"))
      << *printed;
  // No data folder: the run never touches the application's own files.
  EXPECT_FALSE(fs::exists(work.path() / "Library"));
}

// The executable's self-test where its report cannot go: each run passes every step and prints the
// report, says on the standard error which path it could not write and why, and ends with status 1.
TEST(SelftestExecutable, AReportItCannotWriteIsSaidAndEndsWithStatus1) {
  TempDir work;
  SelftestServer site;
  site.add_mod("alpha", "1.2.0");
  site.publish();
  fs::create_directories(work.path() / "a-folder");
  fs::create_directories(work.path() / "read-only");
  // Replaces all the permissions: the owner may list and enter the folder but not create a file in
  // it.
  fs::permissions(work.path() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string report;
    std::string reason;
  };
  // Each case fails in its own way. The first two cannot be opened for writing, while /dev/full
  // opens normally and refuses the data itself, so an error that shows up only when writing must
  // be reported as well.
  std::vector<Case> cases = {
      {(work.path() / "missing" / "r.txt").string(), "No such file or directory (os error 2)"},
      {(work.path() / "a-folder").string(), "Is a directory (os error 21)"},
      {"/dev/full", "No space left on device (os error 28)"},
  };
  // Root writes into a read-only folder: that case needs a player's rights.
  if (::geteuid() != 0)
    cases.push_back({(work.path() / "read-only" / "r.txt").string(), "Permission denied (os error 13)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    // The same two files serve every case; reopening them with "w" empties them, so no text from
    // the case before is left.
    const fs::path output = work.path() / "output.txt", errors = work.path() / "errors.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("HOME", work.path().c_str(), 1);
      if (!std::freopen(output.c_str(), "w", stdout) || !std::freopen(errors.c_str(), "w", stderr)) ::_exit(120);
      ::execl(KM_APP_EXE, KM_APP_EXE, "--selftest", c.report.c_str(), site.catalog_url().c_str(), nullptr);
      ::_exit(121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Compares the kind of ending and the code together, so a crash, or the 120 and 121 of the
    // child's setup, cannot be taken for the expected status 1.
    EXPECT_EQ(ExitStatus::from_wait_status(status), (ExitStatus{ExitStatus::Kind::Exited, 1}));
    EXPECT_TRUE(testing::read_text(output).ends_with(
        "ok   alpha: install Stable 1.2.0 (sha256 checked), TOC reads Some(\"1.2.0\")\nPASS\n"))
        << testing::read_text(output);
    EXPECT_EQ(testing::read_text(errors),
              "kelvors-mods selftest: could not write the report to " + c.report + ": " + c.reason + "\n");
  }
  // The failed write must not leave a partial or temporary file inside the folder it was pointed
  // at.
  EXPECT_TRUE(fs::is_empty(work.path() / "a-folder"));
  fs::permissions(work.path() / "read-only", fs::perms::owner_all);
}

// The executable's self-test ended by a quit signal while a Python probe hangs, or while its
// companion runs: no process it started is left (checked by id after it has ended), the companion
// is stopped, the run folder is gone and the status is that of a run ended by the signal. The report
// it prints and writes holds the steps done until then and says it was interrupted: no verdict,
// neither "PASS" nor "FAILED", and nothing a step saw after the interruption ended its children.
TEST(SelftestExecutable, AQuitSignalEndsTheRunAsItsOwnEndDoes) {
  // One way to interrupt a run. The number of the signal also sets the expected status, 128 plus
  // the signal: 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
  struct InterruptCase {
    int signal;
    bool probe_hangs;             // else the companion runs (its page never answers) when the signal comes
    bool hangup_ignored = false;  // started with SIGHUP ignored (nohup): a SIGHUP comes first, in vain
  };
  const std::vector<InterruptCase> cases = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, false}, {SIGTERM, true, true}};
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(std::string(sigabbrev_np(c.signal)) + (c.hangup_ignored ? " after an ignored HUP" : ""));
    TempDir work;
    // Each case has its own temporary folder, handed over as TMPDIR, so whatever is found in it
    // afterwards was left by this run.
    const fs::path temp = work.path() / "tmp";
    fs::create_directories(temp);
    const fs::path record = work.path() / "record.json";
    const fs::path hung = work.path() / "hung-python";
    testing::write_text(hung,
                        "#!/bin/sh\n"
                        "sleep 600 &\n"
                        "printf '{\"pid\": %s, \"grandchild\": %s}' $$ $! > \"$0.tmp\"\n"
                        "mv \"$0.tmp\" " +
                            record.string() +
                            "\n"
                            "wait\n");
    fs::permissions(hung, fs::perms::owner_all);

    SelftestServer site;
    const int port = km::testing::unused_port();
    // The companion records to the same path as the hanging script, so the test can wait for one
    // file whichever of the two is running when the signal is sent.
    add_mod_with_companion(site, companion_on_port(port, {"--record", record.string(), "--no-listen", "--grandchild",
                                                          "--max-life", "60"}));
    site.publish();

    SpawnSpec run;
    run.program = KM_APP_EXE;
    run.search_path = false;
    run.arguments = {"--selftest", (work.path() / "report.txt").string(), site.catalog_url()};
    if (c.hangup_ignored) {
      // The shell ignores SIGHUP and then replaces itself with the executable. An ignored signal
      // stays ignored across exec, and the process id stays the same, so the signals sent below
      // reach the self-test. The word after the script becomes $0, the program to run, and the
      // rest become its arguments.
      run.arguments.insert(run.arguments.begin(), {"-c", "trap '' HUP; exec \"$0\" \"$@\"", KM_APP_EXE});
      run.program = "/bin/sh";
    }
    run.environment = {{"HOME", work.path().string()},
                       {"TMPDIR", temp.string()},
                       {"KELVORS_MODS_PYTHON", c.probe_hangs ? hung.string() : std::string("/usr/bin/python3")}};
    const fs::path output = work.path() / "output.txt";
    // Standard output and standard error both go to this one file. The descriptor is
    // close-on-exec, so it does not stay open in the child under its own number.
    const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(output_fd, 0);
    run.output = ChildOutput::File;
    run.errors = ChildOutput::File;
    run.output_file = output_fd;
    auto started = spawn_process(run);
    ::close(output_fd);
    ASSERT_TRUE(started.ok()) << started.error();

    // The record shows that the probe or the companion is running. A signal sent before that would
    // interrupt an earlier step and test something else.
    const json seen = testing::wait_for_record(record, std::chrono::seconds(60));
    ASSERT_FALSE(seen.is_null()) << testing::read_text(output);
    if (c.hangup_ignored) {
      ASSERT_EQ(::kill(started->pid(), SIGHUP), 0);
    }
    ASSERT_EQ(::kill(started->pid(), c.signal), 0);
    const std::optional<ExitStatus> ended = started->wait_for(std::chrono::seconds(60));
    // The failing assertion below leaves the test at once, so a run that did not end in time is
    // killed with its group first.
    if (!ended) started->kill_group_and_reap();
    ASSERT_TRUE(ended.has_value()) << testing::read_text(output);
    // The expected kind is Exited, not Signaled: the run handles the signal, cleans up and then
    // exits with the status a shell would report for it.
    EXPECT_EQ(*ended, (ExitStatus{ExitStatus::Kind::Exited, 128 + c.signal})) << testing::read_text(output);

    for (const char* key : {"pid", "grandchild"}) {
      const pid_t pid = seen[key].get<pid_t>();
      EXPECT_TRUE(testing::wait_gone(pid)) << key << " left running: " << pid;
      // Runs only after the check above has failed, so that a survivor does not outlive the test.
      if (!testing::process_gone(pid)) ::kill(pid, SIGKILL);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename().string());
    // front() is evaluated only when the check fails, which is when the list has an element.
    EXPECT_TRUE(left.empty()) << left.front();

    const std::string report = testing::read_text(work.path() / "report.txt");
    // The same steps hold for every case, because the companion is unpacked before Python is
    // probed or the companion started. Neither of those two adds a line of its own once
    // interrupted.
    const std::string steps =
        "kelvors-mods selftest 0.1.23 on linux-x86_64\n"
        "ok   resolve the picked World of Warcraft folder\n"
        "ok   read the catalog " +
        site.catalog_url() +
        "\n"
        "ok   quorral: install Stable 2.0.0 (sha256 checked), TOC reads Some(\"2.0.0\")\n"
        "ok   quorral: companion 0.5.0 unpacked (Python)\n";
    EXPECT_EQ(report,
              steps + "INTERRUPTED by SIG" + sigabbrev_np(c.signal) + " before the run had finished: no verdict\n");
    const std::string printed = testing::read_text(output);
    // Searched for instead of compared, since the file also holds whatever went to the standard
    // error.
    EXPECT_NE(printed.find(report), std::string::npos) << printed;
    // "no Python here" belongs in this list because a probe cut off by the interruption must not
    // be reported as a machine without Python.
    for (const char* verdict : {"PASS", "FAILED", "no Python here"}) {
      EXPECT_EQ(printed.find(verdict), std::string::npos) << verdict << " in " << printed;
    }
  }
}

// The executable's self-test killed with SIGKILL (no handling of its own runs) while a Python probe
// hangs, or while its companion runs: that probe, or that companion, ends with it. Its run folder
// stays, and the next self-test removes it, with every other run folder of a run that is gone, and
// nothing else: not the folder of a run whose process runs, not a folder of another name.
TEST(SelftestExecutable, AKilledRunLeavesNoChildAndTheNextRunRemovesItsFolder) {
  for (const bool probe_hangs : {true, false}) {
    SCOPED_TRACE(probe_hangs ? "a hung probe" : "a running companion");
    TempDir work;
    const fs::path temp = work.path() / "tmp";
    fs::create_directories(temp);
    const fs::path record = work.path() / "record.json";
    const fs::path hung = work.path() / "hung-python";
    // The script ends in exec, so the recorded id is that of the sleeping process itself and there
    // is no grandchild to look for.
    testing::write_text(hung, "#!/bin/sh\nprintf '{\"pid\": %s}' $$ > \"$0.tmp\"\nmv \"$0.tmp\" " + record.string() +
                                  "\nexec sleep 600\n");
    fs::permissions(hung, fs::perms::owner_all);
    SelftestServer site;
    const int port = km::testing::unused_port();
    add_mod_with_companion(site,
                           companion_on_port(port, {"--record", record.string(), "--no-listen", "--max-life", "60"}));
    site.publish();

    // Both runs of a round start through here and share one TMPDIR, which is how the second run
    // comes across the folder of the first.
    const auto start = [&](const std::string& catalog_url) {
      SpawnSpec run;
      run.program = KM_APP_EXE;
      run.search_path = false;
      run.arguments = {"--selftest", (work.path() / "report.txt").string(), catalog_url};
      run.environment = {{"HOME", work.path().string()},
                         {"TMPDIR", temp.string()},
                         {"KELVORS_MODS_PYTHON", probe_hangs ? hung.string() : std::string("/usr/bin/python3")}};
      return spawn_process(run);
    };
    auto started = start(site.catalog_url());
    ASSERT_TRUE(started.ok()) << started.error();
    const json seen = testing::wait_for_record(record, std::chrono::seconds(60));
    ASSERT_FALSE(seen.is_null());
    const pid_t child = seen["pid"].get<pid_t>();
    ASSERT_EQ(::kill(started->pid(), SIGKILL), 0);
    // A killed process keeps its id until its parent has waited for it, and the next run must see
    // this one as gone before it may remove its folder.
    const std::optional<ExitStatus> ended = started->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
    EXPECT_TRUE(testing::wait_gone(child, std::chrono::seconds(30))) << "left running: " << child;
    if (!testing::process_gone(child)) ::kill(child, SIGKILL);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename().string());
    // Stops the test unless exactly one folder is left, because its name is read on the next line.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("kelvors-mods-selftest-" + std::to_string(started->pid()) + "-")) << left[0];
    // A run of a process that runs (this test's), and folders of other names.
    const std::vector<std::string> kept = {"kelvors-mods-selftest-" + std::to_string(::getpid()) + "-Ab12Cd",
                                           "kelvors-mods-selftest-notes", "kelvors-mods-selftest-1-toolong"};
    for (const std::string& name : kept) fs::create_directory(temp / name);

    // Serves no catalog, so the next run fails early with status 1 and starts no child. It must
    // still remove the old folder, and its own.
    FakeServer nothing;
    auto next = start(nothing.url("/catalog.json"));
    ASSERT_TRUE(next.ok()) << next.error();
    const std::optional<ExitStatus> next_ended = next->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(next_ended.has_value());
    EXPECT_EQ(*next_ended, (ExitStatus{ExitStatus::Kind::Exited, 1}));
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(temp)) after.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(after.begin(), after.end());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);
  }
}
#endif

TEST(QuotedLiteral, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quoted_literal("1.0"), "\"1.0\"");
  EXPECT_EQ(quoted_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_literal(std::string("t\tn\nr\r\0\x1b", 8)), "\"t\\tn\\nr\\r\\0\\u{1b}\"");
  EXPECT_EQ(quoted_literal("é"), "\"é\"");
}

// `position` carries the search from one call to the next: the first call returns the first entry,
// the second skips the file that exists and returns the third, and later calls keep returning
// nothing.
TEST(FirstMissingPath, YieldsEveryMissingKeyInOrder) {
  TempDir addons;
  fs::create_directories(addons.path() / "A");
  (void)write_file(addons.path() / "A" / "two.lua", "x");
  // The entries carry empty contents while two.lua holds "x", so a file counts as present whatever
  // is in it.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"A/one.lua", ""}, {"A/two.lua", ""}, {"A/three.lua", ""}};
  size_t position = 0;
  EXPECT_EQ(first_missing_path(entries, position, addons.path()), "A/one.lua");
  EXPECT_EQ(first_missing_path(entries, position, addons.path()), "A/three.lua");
  EXPECT_EQ(first_missing_path(entries, position, addons.path()), std::nullopt);
  EXPECT_EQ(first_missing_path(entries, position, addons.path()), std::nullopt);
}

}  // namespace
}  // namespace km
