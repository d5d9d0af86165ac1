/*
 * Checks how an add-on folder's TOC file is chosen and its version read, how a mod's seed files
 * reach the disk, and how the backup and installed records pass to and from JSON. The TOC tests go
 * from choosing a file, through parsing its text, to the version of a whole mod, which depends on
 * both. Tests that need files build them in a temporary folder of their own, so they share no
 * state and can run in any order. The seed tests compare snapshots of the whole tree, so a stray
 * or hidden file fails them as surely as a wrong one.
 */
#include "addons/toc.h"

#include <gtest/gtest.h>

#include "addons/backups.h"
#include "support/child_answer.h"
#include "support/temp_tree.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// What an install does with a mod's seed files: each valid entry, in key order, is one write step.
bool write_seed_files(const fs::path& addons_dir, const CatalogMod& mod) {
  // True means a folder had to be made, not that a file was written: a seed put into an existing
  // folder gives false, as does one that is refused or already there. The loop goes on after the
  // first true, so later seeds are still written.
  bool created_folder = false;
  for (const auto& [key, contents] : seed_files_of(mod))
    if (write_seed_file(addons_dir / key, contents)) created_folder = true;
  return created_folder;
}

// The sort is by byte value: "Zed.toc" comes before "aaa.TOC" because Z is 0x5A and a is 0x61,
// where an order that ignores case would pick the other. The match is on the name alone, so a
// folder called Bar.toc is answered too, and callers can't assume a readable file.
TEST(TocFile, WhichFileIsRead) {
  struct Case {
    const char* label;
    std::vector<std::string> files;  // relative to the folder "Foo"; a trailing "/" makes a folder
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"flavor file first", {"Foo.toc", "Foo_Vuvuvod.toc"}, "Foo_Vuvuvod.toc"},
      {"own name", {"Foo.toc", "Aaa.toc"}, "Foo.toc"},
      {"sorted by bytes", {"aaa.TOC", "Zed.toc"}, "Zed.toc"},
      {"a folder named like a toc", {"Bar.toc/"}, "Bar.toc"},
      {"dot file has no extension", {".toc"}, std::nullopt},
      {"none", {"Foo.lua"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new root for each case, or the files of earlier cases would still be in Foo and change the
    // choice.
    testing::TempDir root;
    const fs::path folder = root.path() / "Foo";
    fs::create_directories(folder);
    for (const std::string& f : c.files) {
      if (f.back() == '/')
        fs::create_directories(folder / f.substr(0, f.size() - 1));
      else
        write_text(folder / f, "## Version: 1\n");
    }
    auto found = find_toc_file(folder);
    if (!c.expected) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->filename().string(), *c.expected);
    }
  }
}

// The last header with a value wins: 1.0 then 2.0 gives 2.0, but a blank one after 1.0 leaves 1.0.
// The value runs to the end of its line with the outer blanks trimmed, so a second "##" stays part
// of it. A leading byte order mark is skipped; both "#" signs and the colon are required.
TEST(TocFile, VersionHeaderForms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"##Version:1.2.3", "1.2.3"},
      {"## version : 1.2.3 \r\n", "1.2.3"},
      {"\xEF\xBB\xBF## Version: 1.2.3", "1.2.3"},
      {"  ## VERSION:\t1.2.3", "1.2.3"},
      {"# Version: 1.2.3", std::nullopt},
      {"## Version:", std::nullopt},
      {"## Version 1.2.3", std::nullopt},
      {"## Version: 1.0\n## Title: x\n## Version: 2.0\n", "2.0"},
      {"## Version: 1.0\n## Version:   \n", "1.0"},
      {"## Version: 1.0 ## beta: 2", "1.0 ## beta: 2"},
      {"## Title: a\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(toc_version_from_text(text), expected);
  }
}

TEST(TocFile, InstalledVersionReadsTheMainFolder) {
  testing::TempDir root;
  write_text(root.path() / "Main/Main.toc", "## Version: 3.1\n");
  write_text(root.path() / "Other/Other.toc", "## Version: 9\n");
  CatalogMod mod{.id = test_mod_id("mod")};
  mod.folders = {"Other", "Main"};
  // Without a toc, the first listed folder is read, here Other, although Main sorts before it.
  EXPECT_EQ(installed_version(root.path(), mod), "9");
  mod.toc = "Main";
  EXPECT_EQ(installed_version(root.path(), mod), "3.1");
  mod.toc.reset();
  mod.folders = {"Main*"};
  // A pattern is not expanded to find the main folder, so there is no version even though
  // Main/Main.toc exists.
  EXPECT_EQ(installed_version(root.path(), mod), std::nullopt);
  mod.folders = {};
  EXPECT_EQ(installed_version(root.path(), mod), std::nullopt);
  mod.toc = "../Main";  // never joined under AddOns
  EXPECT_EQ(installed_version(root.path() / "x", mod), std::nullopt);
}

TEST(SeedFiles, OnlyValidEntriesAreWrittenAndExistingFilesStay) {
  testing::TempDir root;
  CatalogMod mod{.id = test_mod_id("mod")};
  mod.folders = {"Foo", "Bar", "Foob*"};
  mod.seed_files = {
      {"Foo/config.lua", "a"},
      {"Foo/empty.lua", "new"},
      {"Foo/limit.txt", std::string(kSeedSizeLimit, 'x')},
      {"Foo/over.txt", std::string(kSeedSizeLimit + 1, 'x')},
      {"noslash", "x"},
      {"Foo/a/b", "x"},
      {"Foo/.hidden", "x"},
      {"Foo/with space", "x"},
      {"Other/x.lua", "x"},
      {"Foob*/x.lua", "x"},
  };
  // An existing file counts even when it is empty: the seed "new" must not fill it. This also
  // creates Foo, which is why the call below answers false although it writes two files.
  write_text(root.path() / "Foo/empty.lua", "");
  EXPECT_FALSE(write_seed_files(root.path(), mod));
  EXPECT_EQ(testing::snapshot(root.path()),
            (std::map<std::string, std::string>{{"Foo", "<dir>"},
                                                {"Foo/config.lua", "a"},
                                                {"Foo/empty.lua", ""},
                                                {"Foo/limit.txt", std::string(kSeedSizeLimit, 'x')}}));
  mod.seed_files = {{"Bar/seed.lua", "s"}};
  EXPECT_TRUE(write_seed_files(root.path(), mod));
  EXPECT_EQ(testing::read_text(root.path() / "Bar/seed.lua"), "s");
}

TEST(SeedFiles, NeverWrittenThroughALinkThatLeavesTheModsFolder) {
  testing::TempDir root;
  const fs::path addons = root.path() / "AddOns";
  fs::create_directories(root.path() / "elsewhere");
  fs::create_directories(addons / "Bar");
  fs::create_directory_symlink(root.path() / "elsewhere", addons / "Foo");            // the folder is a link
  // A plain existence check follows the link and reports nothing there, and opening it for writing
  // would then create target.lua in elsewhere.
  fs::create_symlink(root.path() / "elsewhere/target.lua", addons / "Bar/seed.lua");  // the file is a dangling link
  CatalogMod mod{.id = test_mod_id("mod")};
  mod.folders = {"Foo", "Bar"};
  mod.seed_files = {{"Foo/seed.lua", "s"}, {"Bar/seed.lua", "s"}};
  EXPECT_FALSE(write_seed_files(addons, mod));
  EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
}

// A real write failure half-way (the child's file size limit stops the write as a full disk
// would): no partial file stays under the seed's name or a hidden one, and the next attempt writes
// it whole. A file that appears meanwhile is never replaced.
TEST(SeedFiles, AFailedWriteLeavesNoPartialFileAndTheNextOneWritesItWhole) {
  testing::TempDir root;
  const fs::path target = root.path() / "Foo/seed.lua";
  fs::create_directories(target.parent_path());
  const std::string contents(16 * 1024, 's');
  // The size limit applies to the child process, so the full 16 KiB write further down, made by
  // the test itself, can succeed.
  const testing::ChildAnswer child = testing::answer_in_child([&] {
    testing::cap_file_size(4 * 1024);
    (void)write_seed_file(target, contents);
    return std::string();
  });
  ASSERT_TRUE(child.exited_cleanly()) << child.status;
  EXPECT_EQ(testing::snapshot(root.path()), (std::map<std::string, std::string>{{"Foo", "<dir>"}}));

  // A leftover under the hidden temporary name must not block the next write, and the snapshot
  // shows that it is gone afterwards.
  write_text(root.path() / "Foo/.seed.lua.km-seed", "left by a kill");
  EXPECT_FALSE(write_seed_file(target, contents));
  EXPECT_EQ(testing::snapshot(root.path()),
            (std::map<std::string, std::string>{{"Foo", "<dir>"}, {"Foo/seed.lua", contents}}));
  EXPECT_FALSE(write_seed_file(target, "other"));
  EXPECT_EQ(testing::read_text(target), contents);
}

TEST(BackupMetaFile, WrittenWithTwoSpaceIndentAndReadLeniently) {
  EXPECT_EQ(
      backup_meta_to_text(BackupMeta{"1.0", {"Foo", "Bar"}, false}),
      "{\n  \"version\": \"1.0\",\n  \"folders\": [\n    \"Foo\",\n    \"Bar\"\n  ],\n  \"uninstalled\": false\n}");
  EXPECT_EQ(backup_meta_to_text(BackupMeta{std::nullopt, {}, true}),
            "{\n  \"version\": null,\n  \"folders\": [],\n  \"uninstalled\": true\n}");

  testing::TempDir root;
  // Each call overwrites the same meta.json, so every text is judged alone. Unknown keys are
  // ignored and a missing version or uninstalled gets its default, but folders is required, and a
  // repeated key, trailing text or a wrong type rejects the whole record.
  auto read = [&](const std::string& text) {
    write_text(root.path() / "backups/mod/meta.json", text);
    return read_backup_meta(root.path(), ModId::parse("mod").value());
  };
  auto meta = read(R"({"folders":["A"],"extra":1})");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->folders, std::vector<std::string>{"A"});
  EXPECT_FALSE(meta->uninstalled);
  EXPECT_EQ(meta->version, std::nullopt);
  EXPECT_FALSE(read(R"({"version":"1"})").has_value());
  EXPECT_FALSE(read(R"({"folders":["A"],"folders":["B"]})").has_value());
  EXPECT_FALSE(read(R"({"folders":["A"]} x)").has_value());
  EXPECT_FALSE(read(R"({"folders":["A"],"uninstalled":1})").has_value());
  EXPECT_FALSE(ModId::parse("../mod").has_value());  // so no backup record is read outside backups
}

// The installed record names the keep paths as well; one an earlier build wrote, without them, still reads.
TEST(InstalledRecordFile, NamesTheKeepPathsAndReadsAnEarlierBuildsRecord) {
  const InstalledRecord record{{"Foo", "Bar"}, {"Foo/Settings.lua"}};
  auto again = parse_installed_record(installed_record_to_text(record));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->folders, record.folders);
  EXPECT_EQ(again->keep, record.keep);

  auto earlier = parse_installed_record(R"({"folders":["Foo"]})");
  ASSERT_TRUE(earlier.ok()) << earlier.error();
  EXPECT_EQ(earlier->folders, std::vector<std::string>{"Foo"});
  EXPECT_TRUE(earlier->keep.empty());
  // A missing keep list reads as empty, but one of the wrong type is an error and is not treated
  // as missing.
  EXPECT_FALSE(parse_installed_record(R"({"folders":["Foo"],"keep":"Foo/Settings.lua"})").ok());
}

}  // namespace
}  // namespace km
