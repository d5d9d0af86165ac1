/*
 * Pins down the small lookups a companion start depends on: reading and re-porting its page
 * address, choosing a platform build, finding its files, and getting from a mod id to its
 * release's companion. The first two tests run tables in a loop, with SCOPED_TRACE naming the row
 * that failed. The last two go step by step, each step building on the files or catalog entries
 * left by the one before, so their order matters.
 */
#include "companion/companion_files.h"

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "catalog/catalog_fixtures.h"
#include "catalog/catalog_state.h"
#include "companion_fixtures.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

using testing::TempDir;

// Each row checks parsing and moving together. A page that cannot be parsed must come back from
// the move unchanged: port 65536 is one past the 16-bit limit, so that page keeps its text, while
// 65535 parses and moves to 9000.
TEST(PageAddress, ParsesMovesAndRefusesAsTheTableSays) {
  struct Case {
    const char* page;
    std::optional<std::string> address;  // the parsed address's text
    std::string moved_to_9000;           // page_with_port(page, 9000)
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765", "127.0.0.1:8765", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:8765/app/x", "127.0.0.1:8765", "http://127.0.0.1:9000/app/x"},
      // No explicit port counts as 80; the moved page gets the new port after its host.
      {"http://127.0.0.1", "127.0.0.1:80", "http://127.0.0.1:9000"},
      {"http://127.0.0.1/app", "127.0.0.1:80", "http://127.0.0.1:9000/app"},
      {"127.0.0.1:8765", std::nullopt, "127.0.0.1:8765"},
      {"http://[::1]:9", "[::1]:9", "http://[::1]:9000"},
      // Only the piece between the first and the second "://" counts: "a" resolves to nothing.
      {"http://a://b", std::nullopt, "http://a://b"},
      {"http://127.0.0.1:http", std::nullopt, "http://127.0.0.1:http"},
      {"http://127.0.0.1:65535", "127.0.0.1:65535", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:65536", std::nullopt, "http://127.0.0.1:65536"},
      {"http://localhost:8765", std::nullopt, "http://localhost:9000"},  // resolved: checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto address = parse_page_address(c.page);
    // The name may resolve to an IPv4 or an IPv6 loopback address, so no exact text can be
    // expected. Without this branch the row's nullopt would be read as "must be refused".
    if (std::string_view(c.page) == "http://localhost:8765") {
      ASSERT_TRUE(address.has_value());
      EXPECT_TRUE(address->is_loopback());
      EXPECT_EQ(address->port(), 8765);
    } else if (c.address) {
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(address->text(), *c.address);
    } else {
      EXPECT_FALSE(address.has_value());
    }
    EXPECT_EQ(page_with_port(c.page, 9000), c.moved_to_9000);
  }
}

// The accepted baseline: https, a 64-character checksum and a relative exe in a sub-folder. Most
// refused rows alter one field of it, so a refusal can only come from that field.
CompanionBuild good_build() {
  return CompanionBuild{"https://example.test/c.zip", std::string(64, 'a'), "bin/run", {}, std::nullopt};
}

TEST(CompanionBuildForPlatform, TakesOnlyAUsableLinuxBuildAndLabelsIt) {
  // Takes a fresh copy for each row, so one row's change cannot leak into another.
  auto with = [](auto change) {
    CompanionBuild b = good_build();
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    std::map<std::string, CompanionBuild> builds;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"usable, with sub-folders", {{"linux-x86_64", good_build()}}, "1.4.0+standalone"},
      {"no builds", {}, "1.4.0"},
      {"other platforms only", {{"darwin-x86_64", good_build()}, {"macos-x86_64", good_build()}}, "1.4.0"},
      {"plain http", {{"linux-x86_64", with([](CompanionBuild& b) { b.url = "http://example.test/c.zip"; })}}, "1.4.0"},
      {"upper-case scheme",
       {{"linux-x86_64", with([](CompanionBuild& b) { b.url = "HTTPS://example.test/c"; })}},
       "1.4.0"},
      {"63-character checksum",
       {{"linux-x86_64", with([](CompanionBuild& b) { b.sha256 = std::string(63, 'a'); })}},
       "1.4.0"},
      {"empty exe", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = ""; })}}, "1.4.0"},
      {"parent folder", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = "../run"; })}}, "1.4.0"},
      {"colon", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = "C:run"; })}}, "1.4.0"},
      {"absolute", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = "/usr/bin/x"; })}}, "1.4.0"},
      {"backslash root", {{"linux-x86_64", with([](CompanionBuild& b) { b.exe = "\\run"; })}}, "1.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Companion companion;
    companion.version = "1.4.0";
    companion.builds = c.builds;
    EXPECT_EQ(companion_version_label(companion), c.label);
    // The expected choice is derived from the label, which keeps the two functions in agreement:
    // "1.4.0+standalone" requires a build, plain "1.4.0" requires none.
    EXPECT_EQ(companion_build_for_platform(c.builds).has_value(), c.label.ends_with("+standalone"));
  }
}

TEST(CompanionFiles, PathsVersionFileAndTextWriter) {
  TempDir data;
  EXPECT_EQ(companion_path(data.path(), "kfoo"), data.path() / "companion" / "kfoo");
  EXPECT_EQ(companion_log_path(data.path(), "kfoo"), data.path() / "companion" / "kfoo.log");
  EXPECT_EQ(companion_pid_path(data.path(), "kfoo"), data.path() / "companion" / "kfoo.pid");

  EXPECT_EQ(installed_companion_version(data.path(), "kfoo"), std::nullopt);  // missing
  const auto version = companion_path(data.path(), "kfoo") / ".version";
  testing::write_text(version, "");
  EXPECT_EQ(installed_companion_version(data.path(), "kfoo"), "");  // empty counts as downloaded
  // The leading space and the newline must both be trimmed from the answer.
  testing::write_text(version, " 1.4.0+standalone\n");
  EXPECT_EQ(installed_companion_version(data.path(), "kfoo"), "1.4.0+standalone");
  testing::write_text(version, "1.4\xff");
  EXPECT_EQ(installed_companion_version(data.path(), "kfoo"), std::nullopt);  // not UTF-8

  // The old text is longer on purpose: a writer that did not truncate would leave "shorth longer
  // text than the new one".
  const auto file = data.path() / "note.txt";
  testing::write_text(file, "a much longer text than the new one");
  ASSERT_TRUE(write_text_file(file, "short").ok());
  EXPECT_EQ(testing::read_text(file), "short");
  // The parent folder does not exist, so this also shows that the writer reports the failure and
  // does not create folders.
  auto failed = write_text_file(data.path() / "missing" / "x.txt", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST(FindModCompanion, AnswersTheChosenReleasesCompanionOrSaysWhy) {
  CatalogState catalog{testing::installed_state_not_read()};
  // Asked while the catalog has no entries; an unknown id gets a different message from a known
  // mod without a companion.
  EXPECT_EQ(find_mod_companion(catalog, "kfoo").error(), "kfoo is not in the catalog");

  CatalogMod with_companion{.id = test_mod_id("kfoo")};
  Latest release;
  release.version = "2.0";
  release.companion = testing::fake_companion("http://127.0.0.1:8765");
  CatalogMod without{.id = test_mod_id("kbar")};
  CatalogMod no_release{.id = test_mod_id("kbaz")};
  {
    // The lock ends with this block, so it is no longer held when the lookups below run.
    std::lock_guard lock(catalog.entries_mutex);
    catalog.entries = {CatalogEntry{with_companion, release}, CatalogEntry{without, Latest{}},
                       CatalogEntry{no_release, std::nullopt}};
  }
  auto found = find_mod_companion(catalog, "kfoo");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, *release.companion);
  // A release without a companion and a mod without any release give the same answer.
  EXPECT_EQ(find_mod_companion(catalog, "kbar").error(), "kbar has no companion");
  EXPECT_EQ(find_mod_companion(catalog, "kbaz").error(), "kbaz has no companion");
}

}  // namespace
}  // namespace km
