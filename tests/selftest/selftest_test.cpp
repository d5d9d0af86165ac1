#include "selftest/selftest.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "addons/zip_extract.h"
#include "addons/zip_writer.h"
#include "catalog/fake_server.h"
#include "core/text.h"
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
  void add_mod(const std::string& id, const std::string& version, const json& extra = json::object()) {
    const std::string folder = "Kelvors_" + id;
    const std::string zip = testing::make_zip({testing::ZipEntry::folder(folder + "/"),
                                      testing::ZipEntry::file(folder + "/" + folder + ".toc",
                                                              "## Title: " + id + "\n## Version: " + version + "\n"),
                                      testing::ZipEntry::file(folder + "/core.lua", "-- " + id + "\n")});
    server.serve("/zips/" + id + ".zip", zip, 200, "application/zip");
    server.serve("/mods/" + id + "/latest.json",
                 json{{"version", version}, {"url", server.url("/zips/" + id + ".zip")}, {"sha256", sha256_hex(zip)}}.dump());
    json mod = {{"id", id}, {"name", "Mod " + id}, {"description", "d"}, {"latest", server.url("/mods/" + id + "/latest.json")},
                {"folders", {folder}}};
    mod.update(extra);
    mods.push_back(mod);
  }
  void publish() { server.serve("/catalog.json", json{{"schema", 1}, {"mods", mods}}.dump()); }
  std::string catalog_url() { return server.url("/catalog.json"); }

  FakeServer server;
  json mods = json::array();
};

struct SelftestRun {
  int code = -1;
  std::string out;
  std::string file;
};

SelftestOptions quiet_options(const TempDir& nowhere) {
  SelftestOptions options;
  options.game_search = GameSearchPlaces{nowhere.path() / "product.db", {nowhere.path() / "no-game"}};
  options.probe_pause = std::chrono::milliseconds(10);
  options.stop_pause = std::chrono::milliseconds(10);
  return options;
}

SelftestRun run(const std::string& catalog_url, const SelftestOptions& options) {
  TempDir out;
  const std::string report = (out.path() / "report.txt").string();
  SelftestRun result;
  ::testing::internal::CaptureStdout();
  result.code = run_selftest(report, catalog_url, options);
  result.out = ::testing::internal::GetCapturedStdout();
  auto file = read_file_bytes(report);
  if (file.ok()) result.file = *file;
  return result;
}

// Names in the temporary folder that a self-test run of this process would use.
std::vector<std::string> run_folders_left() {
  std::vector<std::string> left;
  const std::string prefix = "kelvors-mods-selftest-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) left.push_back(name);
  }
  return left;
}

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
            "ok   read the catalog " + site.catalog_url() + "\n"
            "ok   alpha: install Stable 1.2.0 (sha256 checked), TOC reads Some(\"1.2.0\")\n"
            "ok   alpha: seed files in place (1 of 1)\n"
            "ok   beta: install Stable 0.3.0 (sha256 checked), TOC reads Some(\"0.3.0\")\n"
            "PASS\n");
  EXPECT_EQ(result.file, result.out);
  EXPECT_TRUE(run_folders_left().empty());
  // Plain GETs with the self-test's own user agent and no cache-busting parameter.
  for (const auto& request : site.server.log()) {
    EXPECT_EQ(request.header("User-Agent"), "KelvorsMods-selftest");
    EXPECT_EQ(request.target, request.path);
  }
}

TEST(Selftest, AMissingCatalogEndsTheRunAtOnce) {
  TempDir nowhere;
  FakeServer server;
  const std::string url = server.url("/catalog.json");
  const SelftestRun result = run(url, quiet_options(nowhere));
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out,
            "kelvors-mods selftest 0.1.23 on linux-x86_64\n"
            "ok   resolve the picked World of Warcraft folder\n"
            "FAIL read the catalog " + url + ": HTTP 404 Not Found\n"
            "FAILED 1 step(s)\n");
  EXPECT_EQ(result.file, result.out);
  EXPECT_TRUE(run_folders_left().empty());
}

TEST(Selftest, EachFailedStepIsCountedAndTheRunGoesOn) {
  TempDir nowhere;
  SelftestServer site;
  site.add_mod("alpha", "1.2.0", {{"seed_files", {{"Kelvors_alpha/A.lua", "a"}, {"Kelvors_alpha/B.lua", "b"}}}});
  site.server.serve("/zips/alpha.zip", "gone", 404, "text/plain");
  site.add_mod("bad id", "1.0.0");
  site.add_mod("nodoc", "1.0.0");
  site.server.serve("/mods/nodoc/latest.json", "{\"version\": 5}");
  site.add_mod("vform", "1.0.0");
  site.server.serve("/mods/vform/latest.json", json{{"version", "v1.0.0"}, {"url", site.server.url("/zips/vform.zip")},
                                                     {"sha256", std::string(64, 'a')}}.dump());
  site.publish();

  const SelftestRun result = run(site.catalog_url(), quiet_options(nowhere));
  EXPECT_EQ(result.code, 1);
  const std::string expected_prefix =
      "kelvors-mods selftest 0.1.23 on linux-x86_64\n"
      "ok   resolve the picked World of Warcraft folder\n"
      "ok   read the catalog " + site.catalog_url() + "\n"
      "FAIL alpha: install Stable 1.2.0 (sha256 checked), TOC reads None: HTTP 404 Not Found\n"
      "FAIL alpha: seed files in place (0 of 2), missing Kelvors_alpha/A.lua, Kelvors_alpha/B.lua\n"
      "FAIL bad id: ";
  EXPECT_EQ(result.out.substr(0, expected_prefix.size()), expected_prefix) << result.out;
  EXPECT_NE(result.out.find("\nFAIL nodoc: no release to offer ("), std::string::npos) << result.out;
  // The checksum of vform's release is wrong, so nothing is installed and the TOC has nothing.
  EXPECT_NE(result.out.find("\nFAIL vform: install Stable v1.0.0 (sha256 checked), TOC reads None: "), std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("\nFAILED 5 step(s)\n")) << result.out;
  EXPECT_EQ(result.file, result.out);
}

TEST(Selftest, TheTocIsComparedByteForByte) {
  TempDir nowhere;
  SelftestServer site;
  site.add_mod("alpha", "1.2.0");
  // The release says "v1.2.0" while the TOC says "1.2.0": the same version, but not the same text.
  const std::string zip = testing::make_zip({testing::ZipEntry::file("Kelvors_alpha/Kelvors_alpha.toc", "## Version: 1.2.0\n")});
  site.server.serve("/zips/alpha.zip", zip, 200, "application/zip");
  site.server.serve("/mods/alpha/latest.json", json{{"version", "v1.2.0"}, {"url", site.server.url("/zips/alpha.zip")},
                                                     {"sha256", sha256_hex(zip)}}.dump());
  site.publish();
  const SelftestRun result = run(site.catalog_url(), quiet_options(nowhere));
  EXPECT_NE(result.out.find("\nFAIL alpha: install Stable v1.2.0 (sha256 checked), TOC reads Some(\"1.2.0\")\n"),
            std::string::npos)
      << result.out;
}

TEST(Selftest, AReportPathThatCannotBeWrittenStillPrints) {
  TempDir nowhere;
  SelftestServer site;
  site.publish();
  ::testing::internal::CaptureStdout();
  const int code = run_selftest((nowhere.path() / "missing" / "r.txt").string(), site.catalog_url(), quiet_options(nowhere));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(out.ends_with("\nPASS\n")) << out;
}

TEST(QuotedLiteral, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quoted_literal("1.0"), "\"1.0\"");
  EXPECT_EQ(quoted_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_literal(std::string("t\tn\nr\r\0\x1b", 8)), "\"t\\tn\\nr\\r\\0\\u{1b}\"");
  EXPECT_EQ(quoted_literal("é"), "\"é\"");
}

TEST(FirstMissingPath, YieldsEveryMissingKeyInOrder) {
  TempDir addons;
  fs::create_directories(addons.path() / "A");
  (void)write_file(addons.path() / "A" / "two.lua", "x");
  const std::vector<std::pair<std::string, std::string>> entries = {{"A/one.lua", ""}, {"A/two.lua", ""}, {"A/three.lua", ""}};
  size_t position = 0;
  EXPECT_EQ(first_missing_path(entries, position, addons.path()), "A/one.lua");
  EXPECT_EQ(first_missing_path(entries, position, addons.path()), "A/three.lua");
  EXPECT_EQ(first_missing_path(entries, position, addons.path()), std::nullopt);
  EXPECT_EQ(first_missing_path(entries, position, addons.path()), std::nullopt);
}

}  // namespace
}  // namespace km
