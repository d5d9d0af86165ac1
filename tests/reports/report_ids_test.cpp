/*
 * Checks the small values that go into a report: the hex number that ends its id, its time, the
 * switch that forces test reports, and the description of the operating system. Each is fed fixed
 * clock times, environment values or files, so results can be compared exactly; the real clock and
 * host are checked only for their form.
 */
#include "reports/report_ids.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace km {
namespace {

using km::testing::ScopedEnv;
using km::testing::TempDir;
using std::chrono::system_clock;

TEST(ReportNumber, IsTheLowThirtyTwoBitsOfTheNanosecondClockInHex) {
  // The time point is built from nanoseconds without a cast, which compiles only where the system
  // clock counts that finely.
  const auto at = [](int64_t nanos) { return system_clock::time_point(std::chrono::nanoseconds(nanos)); };
  EXPECT_EQ(report_number(at(0)), "00000000");
  EXPECT_EQ(report_number(at(0xabcdef)), "00abcdef");
  EXPECT_EQ(report_number(at(0x1'2345'6789)), "23456789");  // seconds x 10^9 + nanoseconds, low 32 bits
  EXPECT_EQ(report_number(at(-5)), "00000000");             // before 1970
  // Without an argument the value changes on each run, so only its length and digits can be
  // checked.
  const std::string now = report_number();
  ASSERT_EQ(now.size(), 8u);
  EXPECT_EQ(now.find_first_not_of("0123456789abcdef"), std::string::npos) << now;
}

TEST(ReportTime, IsWholeSecondsAndZeroBefore1970) {
  // The 999 milliseconds are dropped, not rounded up.
  EXPECT_EQ(report_time(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999))), 1'700'000'000);
  EXPECT_EQ(report_time(system_clock::time_point(-std::chrono::seconds(3))), 0);
}

TEST(TestReportsForced, OnlyTheOneCharacterOne) {
  // No value stands for an unset variable. "01" and "1 " show that the text is compared as it is,
  // neither parsed as a number nor trimmed.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"01", false}, {"1 ", false}, {"true", false}, {"1", true}};
  for (const auto& [value, forced] : cases) {
    ScopedEnv env("KELVORS_MODS_TEST_REPORTS", value);
    EXPECT_EQ(test_reports_forced(), forced) << value.value_or("<unset>");
  }
}

TEST(OsDescription, NamesThePrettyNameAndTheArchitecture) {
  TempDir tmp;
  const auto file = tmp.path() / "os-release";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm) x86_64"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux x86_64"},
      {"PRETTY_NAME=Fedora\n", "Fedora x86_64"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n", "Say \"hi\" $HOME x86_64"},
      {"NAME=Thing\n", "Linux x86_64"},
      {"PRETTY_NAME=\"\"\n", "Linux x86_64"},
  };
  for (const auto& [content, expected] : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before it is read.
    std::ofstream(file, std::ios::trunc) << content;
    EXPECT_EQ(os_description_from({file}), expected) << content;
    // A file that cannot be read is passed over and the next path in the list is used.
    EXPECT_EQ(os_description_from({tmp.path() / "missing", file}), expected) << content;
  }
  EXPECT_EQ(os_description_from({tmp.path() / "missing"}), "Linux x86_64");
  EXPECT_TRUE(os_description().ends_with(" x86_64"));
}

}  // namespace
}  // namespace km
