/*
 * Checks what the build put into the program against the source tree that KM_SOURCE_DIR names,
 * which is read from disk while the tests run. load_page_file turns a key of the embedded table
 * into bytes and a content type, and its results are compared with the files in ui; brotli_decode
 * is also tried alone on the table's first stream. The window's icon arrays are compared with
 * their PNG files, and the bundle's icon files are checked by their headers. A page file edited
 * after the build therefore fails here until the program is built again.
 */
#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_files.h"

namespace km {
namespace {

namespace fs = std::filesystem;

// The keys of every embedded file, in table order.
std::vector<std::string> page_file_keys() {
  std::vector<std::string> keys;
  for (size_t i = 0; i < kEmbeddedPageFileCount; ++i) keys.emplace_back(kEmbeddedPageFiles[i].key);
  return keys;
}

// What the build embedded must be exactly the page folder as it is now: every file, byte for byte.
TEST(PageFiles, EveryFileOfThePageFolderDecodesToItsSourceBytes) {
  std::vector<std::string> expected;
  // The iterator does not go into subfolders, so a file in a folder below ui would not be expected
  // here, and names that start with a dot are left out.
  for (const auto& entry : fs::directory_iterator(fs::path(KM_SOURCE_DIR) / "ui")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with(".")) expected.push_back("/" + name);
  }
  // The order of a directory listing is unspecified, so both lists are sorted before they are
  // compared.
  std::sort(expected.begin(), expected.end());
  // Without this, an empty folder and an empty table would agree and the test would pass on
  // nothing.
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> keys = page_file_keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, expected);

  for (const std::string& key : expected) {
    auto file = load_page_file(key);
    ASSERT_TRUE(file.ok()) << key << ": " << file.error();
    EXPECT_EQ(file->key, key);
    EXPECT_EQ(file->content_type, page_content_type(key));
    // The key's leading slash has to go: joined to an absolute path, fs::path drops everything on
    // the left, and "/index.html" would be looked for at the root of the disk.
    const std::string source = testing::read_text(fs::path(KM_SOURCE_DIR) / "ui" / key.substr(1));
    EXPECT_EQ(file->bytes.size(), source.size()) << key;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files; the line
    // before shows the two lengths.
    EXPECT_TRUE(file->bytes == source) << key << " differs from its source";
  }
}

TEST(PageFiles, TheMainPageIsServedWithOrWithoutTheLeadingSlash) {
  auto with = load_page_file("/index.html");
  auto without = load_page_file("index.html");
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(with->bytes, without->bytes);
  EXPECT_EQ(with->content_type, "text/html; charset=utf-8");
}

TEST(PageFiles, ContentTypesFollowTheExtension) {
  // The last extension decides, so /index.html.bak is plain bytes and not a page.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/logo.png", "image/png"},
      {"/photo.jpeg", "image/jpeg"},
      {"/data.bin", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/index.html.bak", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(page_content_type(key), type) << key;
}

// Lookups are by key only; nothing maps a request onto the file system.
TEST(PageFiles, PathsOutsideTheTableAreNotServed) {
  // Apart from the optional leading slash, a key has to match exactly: other capitals, a doubled
  // slash or a slash at the end find nothing. The error repeats the path as it was asked for,
  // which is why the one for an empty path starts with a space.
  const std::pair<const char*, const char*> cases[] = {
      {"/nope.html", "/nope.html is not one of the app's page files"},
      {"/../CMakeLists.txt", "/../CMakeLists.txt is not one of the app's page files"},
      {"/ui/index.html", "/ui/index.html is not one of the app's page files"},
      {"/INDEX.HTML", "/INDEX.HTML is not one of the app's page files"},
      {"/index.html/", "/index.html/ is not one of the app's page files"},
      {"//index.html", "//index.html is not one of the app's page files"},
      {"/", "/ is not one of the app's page files"},
      {"", " is not one of the app's page files"},
  };
  for (const auto& [path, text] : cases) {
    auto file = load_page_file(path);
    ASSERT_FALSE(file.ok()) << path;
    EXPECT_EQ(file.error(), text);
  }
}

TEST(BrotliDecode, RejectsStreamsThatDoNotYieldTheAnnouncedSize) {
  const EmbeddedPageFile& first = kEmbeddedPageFiles[0];
  ASSERT_GT(kEmbeddedPageFileCount, 0u);
  // The length is given because compressed data may hold zero bytes.
  std::string_view stream(reinterpret_cast<const char*>(first.stream), first.stream_size);

  auto whole = brotli_decode(stream, first.original_size);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), first.original_size);

  const std::string announced = "brotli stream does not decode to " + std::to_string(first.original_size) + " bytes";
  // Half a stream ends before the output is full. The error names the size that was asked for, not
  // how far the decoder got.
  auto truncated = brotli_decode(stream.substr(0, stream.size() / 2), first.original_size);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error(), announced);

  // One byte too few and one too many both fail, so the announced size has to be exact and is no
  // mere upper limit.
  auto shorter = brotli_decode(stream, first.original_size - 1);
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error(), "brotli stream does not decode to " + std::to_string(first.original_size - 1) + " bytes");

  auto longer = brotli_decode(stream, first.original_size + 1);
  ASSERT_FALSE(longer.ok());

  auto garbage = brotli_decode("not brotli at all", 10);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error(), "brotli stream does not decode to 10 bytes");
}

// The window's icon is the icon theme's files that the install step puts in place, byte for byte.
TEST(WindowIcon, IsTheCommittedImagesTheInstallStepInstalls) {
  // The name 128x128@2x means 128 points at double scale, which is 256 pixels.
  const std::vector<std::tuple<const char*, const unsigned char*, size_t>> icons = {
      {"icons/32x32.png", kWindowIcon32Png, kWindowIcon32Png_size},
      {"icons/128x128.png", kWindowIcon128Png, kWindowIcon128Png_size},
      {"icons/128x128@2x.png", kWindowIcon256Png, kWindowIcon256Png_size}};
  for (const auto& [file, bytes, size] : icons) {
    const std::string source = testing::read_text(fs::path(KM_SOURCE_DIR) / file);
    // A PNG signature alone takes 8 bytes, so this keeps an empty file from matching an empty
    // array.
    ASSERT_GT(source.size(), 8u) << file;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), source) << file;
  }
}

// Reads four bytes with the highest first: 00 00 01 00 gives 256. The cast to unsigned char keeps
// bytes from 0x80 up from being widened as negative numbers, and at() throws past the end, so
// callers check the length first.
uint32_t big_endian_u32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

TEST(BundleIcons, HaveTheirFormatsAndSizes) {
  const std::pair<const char*, uint32_t> pngs[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, side] : pngs) {
    const std::string bytes = testing::read_text(fs::path(KM_SOURCE_DIR) / "icons" / name);
    // The signature takes 8 bytes, the first chunk's length and type 4 each, and width and height
    // 4 each: 24 in all, with the width at 16 and the height at 20.
    ASSERT_GE(bytes.size(), 24u) << name;
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    EXPECT_EQ(big_endian_u32(bytes, 16), side) << name;  // IHDR width
    EXPECT_EQ(big_endian_u32(bytes, 20), side) << name;  // IHDR height
  }
  const std::string icns = testing::read_text(fs::path(KM_SOURCE_DIR) / "icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // An icns header holds the length of the whole file, header included, so a file that was cut
  // short is caught.
  EXPECT_EQ(big_endian_u32(icns, 4), icns.size());
  const std::string ico = testing::read_text(fs::path(KM_SOURCE_DIR) / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // Two zero bytes, then the type 1 for an icon, lowest byte first. The explicit length is needed
  // as the text starts with a NUL.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
}

}  // namespace
}  // namespace km
