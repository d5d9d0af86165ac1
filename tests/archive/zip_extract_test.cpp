/*
 * Drives extract_mod_zip with archives built in memory and compares its error text, its returned
 * top-level names and the tree it leaves on disk with exact expectations. Nearly each scenario is
 * repeated with different worker counts, because the outcome must not depend on how many threads
 * unpack. Where the expected tree is hard to write by hand, a reference archive holding one path
 * twice is extracted with one worker, and its snapshot becomes the expectation. Well-formed
 * archives come from make_zip, and those with false headers from make_raw_zip, some of them then
 * altered by damaged(). Tests that check file modes change the process umask and put it back
 * before their first assertion.
 */
#include "archive/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/zip_writer.h"
#include "support/temp_tree.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::make_raw_zip;
using testing::make_zip;
using testing::RawEntry;
using testing::ZipEntry;

// The names are matched byte for byte, and the star needs at least one more character: Foobar and
// FoobEmpty pass, while Foob and foo are refused. Several expected texts quote this list as "(Foo,
// Foob*)", so a change here changes them too.
const std::vector<std::string> kFolders = {"Foo", "Foob*"};
// One worker, and more workers than most of these archives have files.
constexpr unsigned kWorkerCounts[] = {1, 4};

// One refused archive with the arguments it is unpacked with. An absent folder list and an empty
// one differ: nullopt lets any top name through, while an empty list refuses every name and prints
// as "()". The limit counts unpacked bytes.
struct RefusedCase {
  const char* label;
  std::string zip;
  std::optional<std::vector<std::string>> folders;
  uint64_t limit;
  std::string expected;
};

// Every row: the exact text, and nothing written anywhere but inside staging.
TEST(ZipExtract, RefusesUnsafeAndBrokenArchivesWithExactTexts) {
  // The limit text names 512 MB whatever limit was passed, so rows with a limit of 100 expect it
  // as well: 60 + 41 = 101 declared bytes is one too many. The under-declared row claims 10 bytes
  // but holds 300, so it can only be caught by counting what is really unpacked. 536870913 is 512
  // MiB plus one byte. Entry numbers in the texts start at 0, which is why the second entry of the
  // unknown-method row is "zip entry 1". Names are folded before the folder check: Foo/../Bar/x is
  // judged as Bar.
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
      {"only mac droppings", make_zip({ZipEntry::file("__MACOSX/Foo/._x", "a"), ZipEntry::file("Foo/.DS_Store", "b")}),
       kFolders, kUnpackLimit, "the zip is empty"},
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
      {"dotdot folds into another folder", make_zip({ZipEntry::file("Foo/../Bar/x", "b")}), kFolders, kUnpackLimit,
       "the zip carries Bar, which is not one of this mod's folders (Foo, Foob*)"},
      {"encrypted", make_raw_zip({RawEntry{"Foo/x", "secret", 0, 1}}), kFolders, kUnpackLimit,
       "zip entry 0: unsupported Zip archive: Password required to decrypt file"},
      {"unknown method", make_raw_zip({RawEntry{"Foo/a", "a"}, RawEntry{"Foo/x", "data", 6}}), kFolders, kUnpackLimit,
       "zip entry 1: unsupported Zip archive: Compression method not supported"},
      {"crc mismatch", make_raw_zip({RawEntry{"Foo/x", "data", 0, 0, 0x12345678u}}), kFolders, kUnpackLimit,
       "CRC error"},
      {"declared just over the limit",
       make_zip({ZipEntry::file("Foo/a", std::string(60, 'a')), ZipEntry::file("Foo/b", std::string(41, 'b'))}),
       kFolders, 100, "the zip unpacks to more than 512 MB"},
      {"under-declared size", make_raw_zip({RawEntry{"Foo/x", std::string(300, 'x'), 0, 0, std::nullopt, 10}}),
       kFolders, 100, "the zip unpacks to more than 512 MB"},
      {"declared over 512 MiB", make_raw_zip({RawEntry{"Foo/x", "tiny", 0, 0, std::nullopt, 536870913u}}), kFolders,
       kUnpackLimit, "the zip unpacks to more than 512 MB"},
  };
  for (unsigned workers : kWorkerCounts) {
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
      // A fresh tree for each run, so that a file left by one row cannot hide or fake an escape in
      // the next.
      testing::TempDir root;
      // Staging lies two levels below the root so that an escaping file still lands where the
      // snapshot sees it: Foo/../../x taken literally from staging/mod would become staging/x,
      // inside root but outside staging/mod.
      const fs::path staging = root.path() / "staging" / "mod";
      fs::create_directories(staging);
      auto result = extract_mod_zip(c.zip, staging, c.folders, c.limit, workers);
      // The assertion has to stop the test here, since error() is only meaningful on a failed
      // result.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.expected);
      for (const auto& [path, content] : testing::snapshot(root.path())) {
        // rfind with position 0 can only match at the start, so this is a prefix test. "staging"
        // itself is allowed because the test made it; anything else must begin with staging/mod.
        EXPECT_TRUE(path == "staging" || path.rfind("staging/mod", 0) == 0) << path;
      }
    }
  }
}

// With several workers the answer is still that of unpacking entry after entry: the earliest
// entry's failure, wherever the workers were.
TEST(ZipExtract, SeveralWorkersAnswerTheEarliestEntrysFailure) {
  // Twenty stored entries of 1000 bytes each. Entries 3 and 15 get a wrong checksum, far enough
  // apart that different workers can be on them at the same time.
  std::vector<RawEntry> crc_first;
  for (int i = 0; i < 20; ++i) crc_first.push_back(RawEntry{"Foo/f" + std::to_string(i), std::string(1000, 'a')});
  crc_first[3].crc = 0x12345678u;
  crc_first[15].crc = 0x12345678u;
  // The bad name is entry 20, behind both bad checksums. A name check run over the whole archive
  // up front would find it first, yet the answer must still be the checksum error of entry 3.
  auto bad_later = crc_first;
  bad_later.push_back(RawEntry{"../escape", "x"});
  // Ten files of 1000 bytes, the last declaring 10: 9010 bytes declared, 10,000 written.
  std::vector<RawEntry> lying(crc_first.begin(), crc_first.begin() + 10);
  // Clearing the override makes make_raw_zip compute the true checksum again, so the only faulty
  // entry left is the last one. With a limit of 9500 the declared 9010 bytes pass, and only the
  // real 10,000 go over it.
  lying[3].crc.reset();
  lying[9].declared_size = 10;
  const struct {
    const char* label;
    std::string zip;
    uint64_t limit;
    std::string expected;
  } cases[] = {
      {"two bad checksums", make_raw_zip(crc_first), kUnpackLimit, "CRC error"},
      {"a bad checksum before a bad name", make_raw_zip(bad_later), kUnpackLimit, "CRC error"},
      {"a bad name before a bad checksum", make_raw_zip([&] {
         // Inserting at index 2 pushes the first bad checksum from entry 3 to entry 4, so the
         // refused name is now the earliest failure. The lambda works on a copy because the other
         // rows use crc_first unchanged.
         auto entries = crc_first;
         entries.insert(entries.begin() + 2, RawEntry{"Foo/../../x", "x"});
         return entries;
       }()),
       kUnpackLimit, "zip entry Foo/../../x points outside its folder"},
      {"an entry larger than it declares", make_raw_zip(lying), 9500, "the zip unpacks to more than 512 MB"},
  };
  for (const auto& c : cases) {
    for (unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
      testing::TempDir root;
      auto result = extract_mod_zip(c.zip, root.path(), kFolders, c.limit, workers);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.expected);
    }
  }
  // Under a limit it stays below, the lying entry is read to its end, where the reader refuses it.
  for (unsigned workers : kWorkerCounts) {
    testing::TempDir root;
    auto result = extract_mod_zip(make_raw_zip(lying), root.path(), kFolders, kUnpackLimit, workers);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Zip archive inconsistent");
  }
}

// Entries that depend on each other's order (a file, then a folder of the same name; one path
// twice) give the same outcome with any number of workers.
TEST(ZipExtract, EntriesThatDependOnTheirOrderKeepIt) {
  for (unsigned workers : kWorkerCounts) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    testing::TempDir root;
    std::vector<RawEntry> entries;
    // Foo/f2 is written as a plain file here, and the ninth entry then needs Foo/f2 as a folder.
    // That must fail with ENOTDIR, which is 20 on Linux, and the file must keep its content "x".
    for (int i = 0; i < 8; ++i) entries.push_back(RawEntry{"Foo/f" + std::to_string(i), "x"});
    entries.push_back(RawEntry{"Foo/f2/inner", "y"});
    auto result = extract_mod_zip(make_raw_zip(entries), root.path(), kFolders, kUnpackLimit, workers);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
    EXPECT_EQ(testing::read_text(root.path() / "Foo/f2"), "x");

    // The second half gets its own directory, since the first leaves a partly unpacked Foo behind.
    testing::TempDir twice;
    std::vector<RawEntry> copies;
    // Each copy has a text of its own, so the content shows which one was written last: "copy 7"
    // belongs to the final entry.
    for (int i = 0; i < 8; ++i) copies.push_back(RawEntry{"Foo/same", "copy " + std::to_string(i)});
    auto kept = extract_mod_zip(make_raw_zip(copies), twice.path(), kFolders, kUnpackLimit, workers);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(testing::read_text(twice.path() / "Foo/same"), "copy 7");
  }
}

// The workers inflate deflated entries themselves; an entry that is not plainly sound must end as
// the zip reader ends it, which the ordered extraction (forced here by a path given twice after
// it) shows. Each faulty entry sits among sound neighbours, so that several workers are busy.
TEST(ZipExtract, DeflatedEntriesEndAsTheReaderEndsThem) {
  std::string plain;
  // The numbers repeat every 1000 lines, as 7919 and 1000 share no factor, and each cycle is 8890
  // bytes long. The whole text is therefore 177,800 bytes, and it compresses well because the
  // repeats lie within deflate's 32 KB window.
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string stream = testing::deflate_raw(plain);
  // Zip checksums and declared sizes describe the unpacked bytes, so both are taken from plain and
  // not from stream.
  const uint32_t crc = testing::crc32_of(plain);
  const auto size = static_cast<uint32_t>(plain.size());
  // Without an expected error the extraction must succeed and write the whole of plain, even where
  // the declared size is 10 bytes off or bytes follow the stream. The 0xFF row fails at once: the
  // lowest three bits of its first byte announce a last block of type 3, which deflate reserves.
  const struct {
    const char* label;
    RawEntry entry;
    std::optional<std::string> expected_error;
  } cases[] = {
      {"sound", RawEntry{"Foo/x", stream, 8, 0, crc, size}, std::nullopt},
      {"wrong CRC-32", RawEntry{"Foo/x", stream, 8, 0, crc ^ 1u, size}, "CRC error"},
      {"stream cut short", RawEntry{"Foo/x", stream.substr(0, stream.size() / 2), 8, 0, crc, size}, "CRC error"},
      {"not a deflate stream", RawEntry{"Foo/x", std::string(200, '\xff'), 8, 0, crc, size}, "Zlib error: data error"},
      {"declares fewer bytes than it holds", RawEntry{"Foo/x", stream, 8, 0, crc, size - 10}, std::nullopt},
      {"declares more bytes than it holds", RawEntry{"Foo/x", stream, 8, 0, crc, size + 10}, std::nullopt},
      {"bytes after the end of the stream", RawEntry{"Foo/x", stream + "trailing", 8, 0, crc, size}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<RawEntry> entries;
    for (int i = 0; i < 12; ++i) {
      // The neighbours are overlapping slices starting 1000 bytes apart. The last runs from 11,000
      // to 41,000, well inside plain, so each one is a full 30,000 bytes.
      const std::string text = plain.substr(static_cast<size_t>(i) * 1000, 30000);
      entries.push_back(RawEntry{"Foo/n" + std::to_string(i), testing::deflate_raw(text), 8, 0, testing::crc32_of(text),
                                 static_cast<uint32_t>(text.size())});
    }
    // Index 6 puts six sound entries on either side: those before must be written whole, and after
    // a failure those behind must leave no trace.
    entries.insert(entries.begin() + 6, c.entry);
    std::vector<RawEntry> ordered = entries;
    // These two stand last so that they leave the faulty entry at the same place in both archives.
    // When that entry fails, extraction stops before reaching them.
    ordered.push_back(RawEntry{"Foo/twice", "1"});
    ordered.push_back(RawEntry{"Foo/twice", "2"});

    testing::TempDir reference;
    auto expected = extract_mod_zip(make_raw_zip(ordered), reference.path(), kFolders, kUnpackLimit, 1);
    if (c.expected_error) {
      ASSERT_FALSE(expected.ok()) << c.label;
      EXPECT_EQ(expected.error(), *c.expected_error) << c.label;
    } else {
      ASSERT_TRUE(expected.ok()) << c.label << ": " << expected.error();
      EXPECT_EQ(testing::read_text(reference.path() / "Foo/x"), plain) << c.label;
      // A successful reference also wrote the doubled path, which the archive under test does not
      // have. It has to go before the snapshots are compared. Its folder stays, because Foo holds
      // the other entries as well.
      fs::remove(reference.path() / "Foo/twice");
    }
    for (unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
      testing::TempDir root;
      auto result = extract_mod_zip(make_raw_zip(entries), root.path(), kFolders, kUnpackLimit, workers);
      // Must be an assertion: the code below reads error() from both results, which holds only
      // when they agree on having failed.
      ASSERT_EQ(result.ok(), expected.ok());
      // On failure too: the entries before the faulty one written whole, the faulty one as far as
      // the reader got, nothing of those after it.
      if (!result.ok()) {
        EXPECT_EQ(result.error(), expected.error());
      }
      EXPECT_EQ(testing::snapshot(root.path()), testing::snapshot(reference.path()));
    }
  }
}

// A failure while writing leaves exactly what unpacking entry after entry leaves (the reference,
// forced by a path given twice after the failing entry): the entries before it, and it as far as
// the reader got; no folder or file of an entry after it, however many workers wrote.
TEST(ZipExtract, AFailureWhileWritingLeavesWhatTheOrderedExtractionLeaves) {
  // Stored and deflated entries run through the same checks, so that both ways of reading data
  // must leave the same kind of tree.
  for (const bool deflated : {false, true}) {
    std::vector<RawEntry> entries;
    for (int i = 0; i < 24; ++i) {
      // Length and letter differ for each entry, so swapped or truncated contents show up in the
      // snapshot. Entry 9, for example, is 5900 times the letter j.
      const std::string text(5000 + static_cast<size_t>(i) * 100, static_cast<char>('a' + i % 26));
      // Each file has a folder of its own, which makes even a folder created too early for a later
      // entry visible. Entry 9 becomes Foobar/d9/f.lua, and entry 10 becomes Foo/d10/f.lua.
      const std::string name = std::string(i % 3 ? "Foo" : "Foobar") + "/d" + std::to_string(i) + "/f.lua";
      if (deflated)
        entries.push_back(RawEntry{name, testing::deflate_raw(text), 8, 0, testing::crc32_of(text),
                                   static_cast<uint32_t>(text.size())});
      else
        entries.push_back(RawEntry{name, text});
    }
    entries[9].crc = 0x12345678u;
    std::vector<RawEntry> ordered = entries;
    ordered.push_back(RawEntry{"Foo/twice", "1"});
    ordered.push_back(RawEntry{"Foo/twice", "2"});
    testing::TempDir reference;
    auto expected = extract_mod_zip(make_raw_zip(ordered), reference.path(), kFolders, kUnpackLimit, 1);
    ASSERT_FALSE(expected.ok());
    ASSERT_EQ(expected.error(), "CRC error");
    const auto left = testing::snapshot(reference.path());
    // These two lines check the reference itself: the entry just before the failing one was
    // written and the folder of the one just after was not. Otherwise the comparisons below could
    // agree on a wrong tree.
    ASSERT_EQ(left.count("Foo/d10"), 0u);
    ASSERT_EQ(left.count("Foo/d8/f.lua"), 1u);
    for (unsigned workers : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(deflated ? "deflated" : "stored") + ", workers " + std::to_string(workers));
      testing::TempDir root;
      auto result = extract_mod_zip(make_raw_zip(entries), root.path(), kFolders, kUnpackLimit, workers);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "CRC error");
      EXPECT_EQ(testing::snapshot(root.path()), left);
    }
  }
}

// Selects which header field damaged() overwrites. Both kinds leave the names, sizes, checksums
// and data of the archive as they were.
enum class Damage {
  // The entry's record points past the end of the archive: its local header cannot be read, so
  // the entry does not open.
  header_out_of_reach,
  // The local header's name and extra lengths are wrong, the central directory is sound: the
  // entry opens, and what is read as its data lies elsewhere.
  header_lengths_wrong,
};

// The archive with entry `index` damaged as said, everything else as it was.
std::string damaged(std::string zip, size_t index, Damage damage) {
  auto u16 = [&](size_t at) {
    // Zip numbers are little-endian. Each char goes through uint8_t first, because where char is
    // signed a byte such as 0xFF would be extended to a negative number and spoil the upper half.
    return static_cast<uint16_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };
  auto put16 = [&](size_t at, uint16_t v) {
    zip[at] = static_cast<char>(v & 0xFF);
    zip[at + 1] = static_cast<char>(v >> 8);
  };
  // The end record closes the archive, so the search runs from the back; the same four bytes could
  // also occur earlier in entry data.
  const size_t end_record = zip.rfind(std::string("PK\x05\x06", 4));
  // Offset 16 of the end record holds the position of the central directory, whose records follow
  // the order of the entries.
  size_t record = u32(end_record + 16);
  // A central record is 46 fixed bytes plus name, extra field and comment, whose lengths stand at
  // 28, 30 and 32. With the name Foo/a and nothing else, the next record starts 51 bytes further
  // on.
  for (size_t i = 0; i < index; ++i) record += 46u + u16(record + 28) + u16(record + 30) + u16(record + 32);
  // Offset 42 of the central record holds the position of the entry's local header.
  const size_t local = u32(record + 42);
  if (damage == Damage::header_out_of_reach) {
    // The low half goes first, so the stored offset becomes 0x7FFFFF00, about 2 GiB, while the
    // archives here hold only a few megabytes.
    put16(record + 42, 0xFF00), put16(record + 44, 0x7FFF);
  } else {
    // The data of an entry starts 30 bytes plus these two lengths after its local header. With
    // both at 65,535 that is 131,100 bytes on, so for the entries tested it falls in the bytes of
    // a later entry.
    put16(local + 26, 0xFFFF), put16(local + 28, 0xFFFF);
  }
  return zip;
}

// The planning pass proves no entry's open beyond what the central directory shows; an entry that
// does not open (or whose local header is wrong), in the middle of an archive that several workers
// unpack, still ends the unpacking as the ordered extraction ends it: its text, and in staging
// what that extraction leaves, whatever role the entry has and whichever check it would also fail.
TEST(ZipExtract, AnEntryThatDoesNotOpenEndsAsTheOrderedExtractionEndsIt) {
  std::vector<RawEntry> sound;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    // Each text grows past 120,000 bytes, so a worker is busy with it for a while and several
    // entries are in progress when the damaged one is met.
    for (int line = 0; text.size() < 120000; ++line)
      text += "entry " + std::to_string(i) + " line " + std::to_string(line * 7919 % 1000) + "\n";
    const std::string name =
        std::string(i % 3 ? "Foo" : "Foobar") + "/d" + std::to_string(i % 4) + "/n" + std::to_string(i) + ".lua";
    // Even entries are stored and odd ones deflated. The cases rely on this when they pick 16 as a
    // stored file and 17 as a deflated one.
    if (i % 2)
      sound.push_back(RawEntry{name, testing::deflate_raw(text), 8, 0, testing::crc32_of(text),
                               static_cast<uint32_t>(text.size())});
    else
      sound.push_back(RawEntry{name, text});
  }
  // Overwriting entries 10 and 20 instead of inserting keeps the other indices as they are, which
  // the entry numbers in the expected texts depend on.
  sound[10] = RawEntry{"Foo/sub/", ""};
  sound[20] = RawEntry{"__MACOSX/Foo/._n19.lua", "mac"};
  // The sum of what entries 0 to 24 declare. With a limit of one byte more they all fit, while
  // entry 25 with its more than 120,000 bytes does not. That entry would then fail both on opening
  // and on the limit, and the failure to open must win.
  uint64_t declared_before_25 = 0;
  for (size_t i = 0; i < 25; ++i)
    declared_before_25 += sound[i].declared_size.value_or(static_cast<uint32_t>(sound[i].data.size()));
  // Linux file systems commonly allow 255 bytes for one name, so a folder of 300 characters cannot
  // be made.
  const std::string too_long(300, 'n');

  // The entries listed in replaced are swapped in first, then the one at index at is damaged.
  // Together the rows fix an order of checks: within one entry, opening comes before the name,
  // limit and folder checks, and between entries the lower index wins. Hence damage at 12 beats a
  // bad name at 30, while damage at 30 loses to a bad name at 12.
  const struct {
    const char* label;
    std::vector<std::pair<size_t, RawEntry>> replaced;
    size_t at;
    Damage damage;
    uint64_t limit;
    std::string expected;
  } cases[] = {
      {"a stored file", {}, 16, Damage::header_out_of_reach, kUnpackLimit, "zip entry 16: Invalid argument"},
      {"a deflated file", {}, 17, Damage::header_out_of_reach, kUnpackLimit, "zip entry 17: Invalid argument"},
      // (An entry without data opens without its local header being read.)
      {"a folder entry with data",
       {{10, RawEntry{"Foo/sub/", "stray"}}},
       10,
       Damage::header_out_of_reach,
       kUnpackLimit,
       "zip entry 10: Invalid argument"},
      {"a skipped Mac leftover", {}, 20, Damage::header_out_of_reach, kUnpackLimit, "zip entry 20: Invalid argument"},
      {"the first entry", {}, 0, Damage::header_out_of_reach, kUnpackLimit, "zip entry 0: Invalid argument"},
      {"the last entry", {}, 39, Damage::header_out_of_reach, kUnpackLimit, "zip entry 39: Invalid argument"},
      {"an entry that also points outside",
       {{25, RawEntry{"Foo/../../x", "x"}}},
       25,
       Damage::header_out_of_reach,
       kUnpackLimit,
       "zip entry 25: Invalid argument"},
      {"an entry that also breaks the limit",
       {},
       25,
       Damage::header_out_of_reach,
       declared_before_25 + 1,
       "zip entry 25: Invalid argument"},
      {"an entry whose folder cannot be made",
       {{25, RawEntry{"Foo/" + too_long + "/x", "x"}}},
       25,
       Damage::header_out_of_reach,
       kUnpackLimit,
       "zip entry 25: Invalid argument"},
      {"an entry before one that points outside",
       {{30, RawEntry{"Foo/../../x", "x"}}},
       12,
       Damage::header_out_of_reach,
       kUnpackLimit,
       "zip entry 12: Invalid argument"},
      {"an entry after one that points outside",
       {{12, RawEntry{"Foo/../../x", "x"}}},
       30,
       Damage::header_out_of_reach,
       kUnpackLimit,
       "zip entry Foo/../../x points outside its folder"},
      {"a stored file's local lengths", {}, 16, Damage::header_lengths_wrong, kUnpackLimit, "CRC error"},
      {"a deflated file's local lengths", {}, 17, Damage::header_lengths_wrong, kUnpackLimit, "Zlib error: data error"},
  };
  for (const auto& c : cases) {
    std::vector<RawEntry> entries = sound;
    for (const auto& [at, entry] : c.replaced) entries[at] = entry;
    // The reference: the same entries after a path given twice, which makes the unpacking go
    // entry after entry from the start (the copies are empty, so they count nothing to the limit,
    // and in a folder of their own).
    std::vector<RawEntry> ordered{RawEntry{"Foobtwice/x", ""}, RawEntry{"Foobtwice/x", ""}};
    ordered.insert(ordered.end(), entries.begin(), entries.end());
    testing::TempDir reference;
    // The two leading copies shift each entry by two, so the damage goes to c.at + 2. The
    // reference's text would then say entry 18 where the case expects 16, which is why only its
    // failure and its tree are used, not its message.
    auto expected =
        extract_mod_zip(damaged(make_raw_zip(ordered), c.at + 2, c.damage), reference.path(), kFolders, c.limit, 1);
    ASSERT_FALSE(expected.ok()) << c.label;
    auto left = testing::snapshot(reference.path());
    // Removes what only the reference has. Requiring two erased keys also proves that the doubled
    // path really was written before the failure.
    ASSERT_EQ(left.erase("Foobtwice/x") + left.erase("Foobtwice"), 2u) << c.label;

    const std::string zip = damaged(make_raw_zip(entries), c.at, c.damage);
    for (unsigned workers : {1u, 4u, 0u}) {
      SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
      testing::TempDir root;
      const fs::path staging = root.path() / "staging";
      fs::create_directories(staging);
      auto result = extract_mod_zip(zip, staging, kFolders, c.limit, workers);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.expected);
      EXPECT_EQ(testing::snapshot(staging), left);
      // The comparison above sees only the inside of staging; this one looks at the folder around
      // it for files written elsewhere.
      for (const auto& [path, content] : testing::snapshot(root.path()))
        EXPECT_TRUE(path.rfind("staging", 0) == 0) << path;
    }
  }
}

// Folders are made in entry order too: one that cannot be made stops at its entry, before a later
// entry's refusal.
TEST(ZipExtract, AFolderThatCannotBeMadeFailsAtItsEntry) {
  const std::string too_long(300, 'n');
  for (unsigned workers : kWorkerCounts) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    testing::TempDir root;
    // Entry 1 cannot get its folder and entry 3 has a forbidden name. The earlier one decides the
    // answer, and Foo/b between them must not appear, although nothing is wrong with it.
    auto result = extract_mod_zip(make_zip({ZipEntry::file("Foo/a", "a"), ZipEntry::file("Foo/" + too_long + "/x", "x"),
                                            ZipEntry::file("Foo/b", "b"), ZipEntry::file("../escape", "e")}),
                                  root.path(), kFolders, kUnpackLimit, workers);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "File name too long (os error 36)");
    EXPECT_EQ(testing::snapshot(root.path()), (std::map<std::string, std::string>{{"Foo", "<dir>"}, {"Foo/a", "a"}}));

    testing::TempDir earlier;
    // The same two faults in the opposite order: now the forbidden name comes first and gives the
    // answer.
    auto refused = extract_mod_zip(make_zip({ZipEntry::file("Foo/a", "a"), ZipEntry::file("../escape", "e"),
                                             ZipEntry::file("Foo/" + too_long + "/x", "x")}),
                                   earlier.path(), kFolders, kUnpackLimit, workers);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "zip entry ../escape points outside its folder");
  }
}

TEST(ZipExtract, SeveralWorkersWriteEveryFileWithItsModeAndContents) {
  // The umask belongs to the whole process, and a failing ASSERT returns from the test at once. It
  // is therefore restored right after the two extractions, ahead of the first assertion.
  const mode_t old_mask = ::umask(022);
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 200; ++i) {
    const std::string folder = i % 2 ? "Foo" : "Foobar";
    // Sizes run from 0 bytes for the first file to 7363 for the last, so an empty file is covered
    // too. Fourteen folders are shared by 200 files, which makes workers write into the same
    // folder at the same time.
    entries.push_back(ZipEntry::unix_file(folder + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".lua",
                                          std::string(static_cast<size_t>(i) * 37, static_cast<char>('a' + i % 26)),
                                          i % 3 ? 0100644u : 0100755u));
    // Each fourth entry stays stored, so both kinds are mixed in one archive.
    entries.back().deflate = i % 4 != 0;
  }
  const std::string zip = make_zip(entries);
  testing::TempDir one, several;
  auto first = extract_mod_zip(zip, one.path(), kFolders, kUnpackLimit, 1);
  auto second = extract_mod_zip(zip, several.path(), kFolders, kUnpackLimit, 6);
  ::umask(old_mask);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, (std::vector<std::string>{"Foo", "Foobar"}));
  EXPECT_EQ(testing::snapshot(several.path()), testing::snapshot(one.path()));
  // Steps of 37 pick files 0, 37, 74, 111, 148 and 185, which cover both modes: 0 and 111 are
  // divisible by 3 and expect 0755, the rest 0644. A umask of 022 takes nothing from either.
  for (int i = 0; i < 200; i += 37) {
    const std::string name =
        std::string(i % 2 ? "Foo" : "Foobar") + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".lua";
    EXPECT_EQ(fs::status(several.path() / name).permissions() & fs::perms::mask,
              static_cast<fs::perms>(i % 3 ? 0644 : 0755))
        << name;
  }
}

TEST(ZipExtract, WritesFoldersAndAnswersTopNamesInByteOrder) {
  testing::TempDir root;
  // Foobar comes first in the archive but last in the answer, so the names cannot simply be in
  // entry order. FoobEmpty sorts before Foobar because capital E has a lower byte value than a.
  // The folder entry counts without any file in it, the __MACOSX entry is dropped without being
  // held against the folder list, and Foo/../Foo/c.lua ends up as Foo/c.lua.
  const std::string zip = make_zip({ZipEntry::file("Foobar/b.lua", "b"), ZipEntry::file("Foo/sub/a.lua", "a"),
                                    ZipEntry::folder("FoobEmpty/"), ZipEntry::file("__MACOSX/Foo/._a", "x"),
                                    ZipEntry::file("Foo/../Foo/c.lua", "c")});
  auto result = extract_mod_zip(zip, root.path(), kFolders);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (std::vector<std::string>{"Foo", "FoobEmpty", "Foobar"}));
  EXPECT_EQ(testing::snapshot(root.path()), (std::map<std::string, std::string>{{"Foo", "<dir>"},
                                                                                {"Foo/c.lua", "c"},
                                                                                {"Foo/sub", "<dir>"},
                                                                                {"Foo/sub/a.lua", "a"},
                                                                                {"FoobEmpty", "<dir>"},
                                                                                {"Foobar", "<dir>"},
                                                                                {"Foobar/b.lua", "b"}}));
}

TEST(ZipExtract, WithoutAFolderListLooseFilesAreWritten) {
  testing::TempDir root;
  // With nullopt a file at the top level is accepted, and its own name, run.py, is returned beside
  // the folder names.
  auto result = extract_mod_zip(make_zip({ZipEntry::file("run.py", "print()"), ZipEntry::file("pkg/m.py", "")}),
                                root.path(), std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (std::vector<std::string>{"pkg", "run.py"}));
  EXPECT_EQ(testing::read_text(root.path() / "run.py"), "print()");
}

TEST(ZipExtract, DeclaredSizesExactlyAtTheLimitPass) {
  testing::TempDir root;
  const std::string zip =
      make_zip({ZipEntry::file("Foo/a", std::string(60, 'a')), ZipEntry::file("Foo/b", std::string(40, 'b'))});
  // 60 + 40 is exactly 100, so the limit itself is still allowed. The refused row with 101 bytes
  // marks the other side of this boundary.
  auto result = extract_mod_zip(zip, root.path(), kFolders, 100);
  ASSERT_TRUE(result.ok()) << result.error();
}

TEST(ZipExtract, TheSamePathTwiceKeepsTheLastCopy) {
  testing::TempDir root;
  // The first copy is the longer one on purpose: if the file were overwritten without being
  // emptied, it would read "second longer".
  auto result = extract_mod_zip(make_raw_zip({RawEntry{"Foo/x", "first, longer"}, RawEntry{"Foo/x", "second"}}),
                                root.path(), kFolders);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(testing::read_text(root.path() / "Foo/x"), "second");
}

TEST(ZipExtract, FileModesComeFromTheEntryWithinTheUmask) {
  const mode_t old_mask = ::umask(022);
  testing::TempDir root;
  // The first three carry Unix modes, the last two MS-DOS attributes, where 0x01 is the read-only
  // bit and 0x20 the archive bit. Read-only becomes 0444. Mode 0777 loses the bits in the umask
  // 022 and becomes 0755. An entry with no permission bits gets what a new file would: 0666 less
  // 022, so 0644.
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
  auto mode_of = [&](const char* name) { return fs::status(root.path() / name).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode_of("Foo/run.sh"), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode_of("Foo/zero"), static_cast<fs::perms>(0644));  // creation mode
  EXPECT_EQ(mode_of("Foo/open"), static_cast<fs::perms>(0755));  // never world-writable
  EXPECT_EQ(mode_of("Foo/readonly"), static_cast<fs::perms>(0444));
  EXPECT_EQ(mode_of("Foo/dos"), static_cast<fs::perms>(0644));
}

}  // namespace
}  // namespace km
