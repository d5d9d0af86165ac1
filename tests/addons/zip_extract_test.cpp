/*
 * Feeds archives built in memory to extract_mod_zip and checks what comes back: the exact refusal
 * text, or the top-level names, the files on disk and their modes. make_zip builds the ordinary
 * entries, while make_raw_zip also lets a row give a method, flags, checksum or declared size that
 * do not fit the content. The extraction tests work in temporary folders, so what one of them
 * writes cannot reach another. The last test turns to sha256_hex and verify_sha256, which compare
 * a download with its published checksum.
 */
#include "addons/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_tree.h"
#include "zip_writer.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;
using testing::ZipEntry;
using testing::make_raw_zip;
using testing::make_zip;

// A plain name matches exactly, including its case. A trailing star needs at least one more
// character: Foobar and FoobEmpty pass, but Foob alone is refused.
const std::vector<std::string> kFolders = {"Foo", "Foob*"};

// One archive with the arguments it is unpacked with. In `folders`, nullopt switches the folder
// check off, while an empty list still checks and so refuses Foo. `limit` counts unpacked bytes;
// the refusal says 512 MB even in the rows that pass 100, because its text does not follow the
// argument.
struct RefusedCase {
  const char* label;
  std::string zip;
  std::optional<std::vector<std::string>> folders;
  uint64_t limit;
  std::string expected;
};

// Every row: the exact text, and nothing written anywhere but inside staging.
TEST(ZipExtract, RefusesUnsafeAndBrokenArchivesWithExactTexts) {
  // The size rows cover different checks. 60 + 41 = 101 declared bytes exceed the limit of 100. An
  // entry that declares 10 bytes but holds 300 must be stopped by counting the real output.
  // 536870913 is 512 * 1024 * 1024 + 1, declared for four real bytes, so the declaration alone
  // must refuse it. Entry numbers in the error texts count from 0, so the bad second entry is "zip
  // entry 1".
  const std::vector<RefusedCase> cases = {
      {"parent escape", make_zip({ZipEntry::file("../x", "a")}), kFolders, kUnpackLimit,
       "zip entry ../x points outside its folder"},
      {"climb above root later", make_zip({ZipEntry::file("Foo/../../x", "a")}), kFolders, kUnpackLimit,
       "zip entry Foo/../../x points outside its folder"},
      {"absolute", make_raw_zip({RawEntry{"/etc/x", "a"}}), kFolders, kUnpackLimit,
       "zip entry /etc/x points outside its folder"},
      {"backslash escape", make_raw_zip({RawEntry{"Foo\\..\\..\\x", "a"}}), kFolders, kUnpackLimit,
       "zip entry Foo\\..\\..\\x points outside its folder"},
      {"backslash root", make_raw_zip({RawEntry{"\\x", "a"}}), std::nullopt, kUnpackLimit,
       "zip entry \\x points outside its folder"},
      {"symbolic link", make_zip({ZipEntry::unix_file("Foo/link", "Foo/x", 0120777)}), kFolders, kUnpackLimit,
       "zip entry Foo/link is a symbolic link"},
      {"only mac droppings",
       make_zip({ZipEntry::file("__MACOSX/Foo/._x", "a"), ZipEntry::file("Foo/.DS_Store", "b")}), kFolders,
       kUnpackLimit, "the zip is empty"},
      {"no entries", make_raw_zip({}), kFolders, kUnpackLimit, "the zip is empty"},
      {"not a zip", "hello, this is text", kFolders, kUnpackLimit, "not a zip file: Not a zip archive"},
      {"no bytes", "", kFolders, kUnpackLimit, "not a zip file: Not a zip archive"},
      {"loose file", make_zip({ZipEntry::file("Foo", "a")}), kFolders, kUnpackLimit,
       "zip entry Foo is a loose file, not inside an addon folder"},
      {"loose file of another name", make_zip({ZipEntry::file("readme.txt", "a")}), kFolders, kUnpackLimit,
       "the zip carries readme.txt, which is not one of this mod's folders (Foo, Foob*)"},
      {"dot start", make_zip({ZipEntry::file("./Foo/x", "a")}), kFolders, kUnpackLimit,
       "zip entry ./Foo/x has no folder"},
      {"foreign folder", make_zip({ZipEntry::file("Foo/a", "a"), ZipEntry::file("Other/x", "b")}), kFolders,
       kUnpackLimit, "the zip carries Other, which is not one of this mod's folders (Foo, Foob*)"},
      {"bare prefix", make_zip({ZipEntry::file("Foob/x", "b")}), kFolders, kUnpackLimit,
       "the zip carries Foob, which is not one of this mod's folders (Foo, Foob*)"},
      {"other case", make_zip({ZipEntry::file("foo/x", "b")}), kFolders, kUnpackLimit,
       "the zip carries foo, which is not one of this mod's folders (Foo, Foob*)"},
      {"empty folder list", make_zip({ZipEntry::file("Foo/x", "b")}), std::vector<std::string>{}, kUnpackLimit,
       "the zip carries Foo, which is not one of this mod's folders ()"},
      {"dotdot folds into another folder", make_zip({ZipEntry::file("Foo/../Bar/x", "b")}), kFolders,
       kUnpackLimit, "the zip carries Bar, which is not one of this mod's folders (Foo, Foob*)"},
      {"encrypted", make_raw_zip({RawEntry{"Foo/x", "secret", 0, 1}}), kFolders, kUnpackLimit,
       "zip entry 0: No password provided"},
      {"unknown method", make_raw_zip({RawEntry{"Foo/a", "a"}, RawEntry{"Foo/x", "data", 6}}), kFolders,
       kUnpackLimit, "zip entry 1: Compression method not supported"},
      {"crc mismatch", make_raw_zip({RawEntry{"Foo/x", "data", 0, 0, 0x12345678u}}), kFolders, kUnpackLimit,
       "CRC error"},
      {"declared just over the limit", make_zip({ZipEntry::file("Foo/a", std::string(60, 'a')),
                                                 ZipEntry::file("Foo/b", std::string(41, 'b'))}),
       kFolders, 100, "the zip unpacks to more than 512 MB"},
      {"under-declared size", make_raw_zip({RawEntry{"Foo/x", std::string(300, 'x'), 0, 0, std::nullopt, 10}}),
       kFolders, 100, "the zip unpacks to more than 512 MB"},
      {"declared over 512 MiB", make_raw_zip({RawEntry{"Foo/x", "tiny", 0, 0, std::nullopt, 536870913u}}), kFolders,
       kUnpackLimit, "the zip unpacks to more than 512 MB"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new root for each row, so files left by one archive cannot fail the next.
    testing::TempDir root;
    // Staging sits two levels below the root, so that a relative escape stays visible: ../x would
    // land at staging/x, which the snapshot below lists.
    const fs::path staging = root.path() / "staging" / "mod";
    fs::create_directories(staging);
    auto result = extract_mod_zip(c.zip, staging, c.folders, c.limit);
    // ASSERT, because error() is read next and means something only for a failed result. It ends
    // the test, so later rows do not run.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    // A refused archive may leave partial output in staging; the caller's folder around it must
    // stay as it was.
    for (const auto& [path, content] : testing::snapshot(root.path())) {
      EXPECT_TRUE(path == "staging" || path.rfind("staging/mod", 0) == 0) << path;
    }
  }
}

// Byte order puts capitals before small letters, so FoobEmpty comes before Foobar: they first
// differ at E and a.
TEST(ZipExtract, WritesFoldersAndAnswersTopNamesInByteOrder) {
  testing::TempDir root;
  // Foobar stands first in the archive, so the sorted answer cannot come from entry order. The
  // __MACOSX entry is skipped before the folder check, which would otherwise refuse its name, and
  // Foo/../Foo/c.lua folds to Foo/c.lua, which stays inside Foo.
  const std::string zip = make_zip({ZipEntry::file("Foobar/b.lua", "b"), ZipEntry::file("Foo/sub/a.lua", "a"),
                                    ZipEntry::folder("FoobEmpty/"), ZipEntry::file("__MACOSX/Foo/._a", "x"),
                                    ZipEntry::file("Foo/../Foo/c.lua", "c")});
  auto result = extract_mod_zip(zip, root.path(), kFolders);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (std::vector<std::string>{"Foo", "FoobEmpty", "Foobar"}));
  // Comparing the whole tree also proves what is absent: no __MACOSX folder. FoobEmpty exists
  // although no file lies in it.
  EXPECT_EQ(testing::snapshot(root.path()), (std::map<std::string, std::string>{{"Foo", "<dir>"},
                                                                                 {"Foo/c.lua", "c"},
                                                                                 {"Foo/sub", "<dir>"},
                                                                                 {"Foo/sub/a.lua", "a"},
                                                                                 {"FoobEmpty", "<dir>"},
                                                                                 {"Foobar", "<dir>"},
                                                                                 {"Foobar/b.lua", "b"}}));
}

// With nullopt a file at the top level is accepted, and its own name is returned beside the folder
// names. The same kind of entry is refused when a list is given.
TEST(ZipExtract, WithoutAFolderListLooseFilesAreWritten) {
  testing::TempDir root;
  auto result = extract_mod_zip(make_zip({ZipEntry::file("run.py", "print()"), ZipEntry::file("pkg/m.py", "")}),
                                root.path(), std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (std::vector<std::string>{"pkg", "run.py"}));
  EXPECT_EQ(testing::read_text(root.path() / "run.py"), "print()");
}

// The limit is inclusive: 60 + 40 = 100 passes here, while 101 is refused in the table above.
TEST(ZipExtract, DeclaredSizesExactlyAtTheLimitPass) {
  testing::TempDir root;
  const std::string zip = make_zip({ZipEntry::file("Foo/a", std::string(60, 'a')), ZipEntry::file("Foo/b", std::string(40, 'b'))});
  auto result = extract_mod_zip(zip, root.path(), kFolders, 100);
  ASSERT_TRUE(result.ok()) << result.error();
}

// The first copy is the longer one on purpose. Writing over it without truncating would leave
// "second longer" instead of "second".
TEST(ZipExtract, TheSamePathTwiceKeepsTheLastCopy) {
  testing::TempDir root;
  auto result =
      extract_mod_zip(make_raw_zip({RawEntry{"Foo/x", "first, longer"}, RawEntry{"Foo/x", "second"}}), root.path(), kFolders);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(testing::read_text(root.path() / "Foo/x"), "second");
}

TEST(ZipExtract, FileModesComeFromTheEntryWithinTheUmask) {
  // The umask belongs to the whole process. It is fixed so that the expected modes do not depend
  // on who runs the tests, and it is put back before the first ASSERT, which could leave the test
  // early.
  const mode_t old_mask = ::umask(022);
  testing::TempDir root;
  // The first three entries carry a Unix mode, the last two do not: there the final value decides,
  // 0x01 giving a read-only file and 0x20 an ordinary one.
  const std::string zip = make_zip({
      ZipEntry::unix_file("Foo/run.sh", "#!/bin/sh", 0100755),
      ZipEntry::unix_file("Foo/zero", "z", 0100000),
      ZipEntry::unix_file("Foo/open", "o", 0100777),
      ZipEntry{"Foo/readonly", "r", uint8_t{0}, 0x01u},
      ZipEntry{"Foo/dos", "d", uint8_t{0}, 0x20u},
  });
  auto result = extract_mod_zip(zip, root.path(), kFolders);
  ::umask(old_mask);
  ASSERT_TRUE(result.ok()) << result.error();
  // perms::mask keeps the set-id and sticky bits in the comparison, so an unexpected one would
  // fail it too.
  auto mode_of = [&](const char* name) { return fs::status(root.path() / name).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode_of("Foo/run.sh"), static_cast<fs::perms>(0755));
  // An entry whose mode has no permission bits does not become an unreadable 0000 file: 0666 less
  // the mask 022 is 0644.
  EXPECT_EQ(mode_of("Foo/zero"), static_cast<fs::perms>(0644));  // creation mode
  // 0777 less 022 is 0755: the archive's mode is cut by the umask, not applied over it.
  EXPECT_EQ(mode_of("Foo/open"), static_cast<fs::perms>(0755));  // never world-writable
  EXPECT_EQ(mode_of("Foo/readonly"), static_cast<fs::perms>(0444));
  EXPECT_EQ(mode_of("Foo/dos"), static_cast<fs::perms>(0644));
}

TEST(Checksum, MatchesTrimmedExpectedTextInAnyCase) {
  const std::string digest = sha256_hex("abc");
  // A fixed, well-known digest, so the checks below cannot pass by comparing a wrong hash with
  // itself.
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = digest;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_sha256("abc", upper).ok());
  EXPECT_TRUE(verify_sha256("abc", "  " + digest + "\n").ok());
  // 63 of the 64 digits: a partial match is not enough. The message repeats the expected text and
  // the computed digest, so both can be compared by eye.
  auto shorter = verify_sha256("abc", digest.substr(1));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error(), "The download did not match its checksum (expected " + digest.substr(1) + ", got " +
                                 digest + "). Nothing was changed.");
}

}  // namespace
}  // namespace km
