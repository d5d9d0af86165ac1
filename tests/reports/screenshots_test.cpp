/*
 * Checks how a screenshot path becomes an attachment of type and Base64 data, and which paths are
 * let through. A path must first be in the set of files the user picked or dropped, then name a
 * regular file, and then pass the type and size rules. The last test covers the reports state that
 * collects this set.
 */
#include "reports/screenshots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "report_test_support.h"

namespace km {
namespace {

using km::testing::ReportTestState;
using km::testing::TempDir;
using km::testing::write_text;

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kJpeg("\xff\xd8\xff", 3);

// A success becomes "<ok>", so an attachment that should have been refused fails the comparison
// with a readable text.
std::string error_of(const Result<json>& result) { return result.ok() ? "<ok>" : result.error(); }

TEST(ScreenshotAttachment, ChecksTheTypeBeforeTheSizeAndTakesExactlyFiveMegabytes) {
  TempDir tmp;
  const auto file = [&](const std::string& name, const std::string& head, size_t size) {
    std::string bytes = head;
    bytes.resize(size, 'x');
    write_text(tmp.path() / name, bytes);
    return (tmp.path() / name).string();
  };
  const std::string exact = file("exact.png", kPngSignature, kScreenshotLimit);
  const std::string over = file("over.png", kPngSignature, kScreenshotLimit + 1);
  // Breaks both rules, as it is no image and is also over the limit. The type error expected below
  // shows which check comes first.
  const std::string gif = file("big.gif", "GIF89a", 6 * 1024 * 1024);
  // Shorter than the signature, so the type check must cope with fewer bytes than it compares; the
  // next file lacks just the last of the eight.
  const std::string tiny = file("tiny.png", "\x89P", 2);
  const std::string short_png = file("short.png", kPngSignature.substr(0, 7), 7);
  const std::string jpeg = file("shot.jpg", kJpeg, 3);
  const std::set<std::string> offered = {exact, over, gif, tiny, short_png, jpeg};

  auto attached = screenshot_attachment(exact, offered);
  ASSERT_TRUE(attached.ok()) << attached.error();
  EXPECT_EQ(attached->at("type"), "image/png");
  // Base64 writes four characters for each started group of three bytes, and adding 2 before the
  // division rounds up: 10 bytes give 12 / 3 = 4 groups, or 16 characters.
  EXPECT_EQ(attached->at("data").get<std::string>().size(), 4 * ((kScreenshotLimit + 2) / 3));
  EXPECT_EQ(error_of(screenshot_attachment(over, offered)), "A screenshot can be at most 5 MB.");
  EXPECT_EQ(error_of(screenshot_attachment(gif, offered)), "The screenshot must be a PNG or JPEG image.");
  EXPECT_EQ(error_of(screenshot_attachment(tiny, offered)), "The screenshot must be a PNG or JPEG image.");
  EXPECT_EQ(error_of(screenshot_attachment(short_png, offered)), "The screenshot must be a PNG or JPEG image.");
  // Standard Base64 with padding, no line breaks.
  EXPECT_EQ(screenshot_attachment(jpeg, offered).value(), (json{{"type", "image/jpeg"}, {"data", "/9j/"}}));
}

TEST(ScreenshotAttachment, ReadsOnlyRegularFilesTheUserHandedOver) {
  TempDir tmp;
  const std::string png = (tmp.path() / "shot.png").string();
  write_text(png, kPngSignature + "data");
  const std::string fifo = (tmp.path() / "pipe").string();
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. The file
  // kind has to be found out without such a wait, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (tmp.path() / "missing.png").string();

  // The file exists and is a valid PNG; the empty set alone refuses it.
  EXPECT_EQ(error_of(screenshot_attachment(png, {})),
            "Could not read the screenshot: the file was not picked or dropped in this window");
  // Paths are matched as text, so another spelling of an offered path does not count as offered.
  EXPECT_EQ(error_of(screenshot_attachment(png + "/", {png})),
            "Could not read the screenshot: the file was not picked or dropped in this window");
  EXPECT_EQ(error_of(screenshot_attachment(fifo, {fifo})), "Could not read the screenshot: not a regular file");
  // Reading this device never reaches an end, so it must be turned away by its kind and not by its
  // size.
  EXPECT_EQ(error_of(screenshot_attachment("/dev/zero", {"/dev/zero"})),
            "Could not read the screenshot: not a regular file");
  EXPECT_EQ(error_of(screenshot_attachment(tmp.path().string(), {tmp.path().string()})),
            "Could not read the screenshot: not a regular file");
  // An offered path gets past the first check, so the system's own error text comes through.
  EXPECT_EQ(error_of(screenshot_attachment(missing, {missing})),
            "Could not read the screenshot: No such file or directory (os error 2)");
  EXPECT_TRUE(screenshot_attachment(png, {png}).ok());
}

TEST(RememberUserFiles, CollectsEveryPickAndDropOfTheRun) {
  ReportTestState fixture;
  EXPECT_TRUE(user_files(fixture.reports).empty());
  remember_user_files(fixture.reports, {"/a.png", "/b.png"});
  // "/b.png" is handed over twice and kept once, and the second call adds to the first instead of
  // replacing it.
  remember_user_files(fixture.reports, {"/b.png", "/c.jpg"});
  EXPECT_EQ(user_files(fixture.reports), (std::set<std::string>{"/a.png", "/b.png", "/c.jpg"}));
}

}  // namespace
}  // namespace km
