/*
 * Runs the crash report command against a fake bug service and checks what is posted and when the
 * crash is forgotten. The crash lives in two places, last_crash in the application state and
 * last-crash.txt in the data folder. A report that the service accepts clears both, and a refused
 * one leaves both for another try. The last test calls the report builder directly, with fixed
 * time and id digits.
 */
#include "reports/crash_report.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/run_marker_and_crash_capture.h"
#include "fake_bug_service.h"
#include "report_test_support.h"
#include "reports/report_ids.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::BugServiceAnswer;
using km::testing::FakeBugService;
using km::testing::ReportTestState;
using km::testing::ScopedEnv;
using km::testing::write_text;

const std::string kPanicText = "Kelvor's Mods 0.1.23 panicked at src/x.cpp:12\nboom";
const std::string kUncleanText = "The app did not close normally last time (run marker: 0.1.23 pid 7).";

// The crash file is written for every test, but last_crash is set only by crash_is, which a test
// calls before it reports.
class CrashReport : public ::testing::Test {
 protected:
  CrashReport() {
    fixture_.use_bug_service(service_.url());
    write_text(crash_file(), kPanicText);
  }
  fs::path crash_file() const { return fixture_.state.data_dir / "last-crash.txt"; }
  void crash_is(std::string kind, std::string details) {
    fixture_.state.last_crash = LastCrash{std::move(kind), std::move(details)};
  }
  Result<ordered_json> report(const std::string& text, bool test = false) {
    return report_crash_command(fixture_.state, json{{"text", text}, {"test", test}});
  }
  std::optional<LastCrash> crash() {
    std::lock_guard lock(fixture_.state.last_crash_mutex);
    return fixture_.state.last_crash;
  }

  // Declared before fixture_, so the service is already listening when the constructor passes on
  // its address, and it outlives the state that posts to it.
  FakeBugService service_{{BugServiceAnswer{200, R"({"url":"https://tracker.test/9"})"}}};
  ReportTestState fixture_;
};

// Words of white space alone count as none and are replaced by a standard sentence, followed by an
// empty line and the crash details.
TEST_F(CrashReport, APanicWithBlankWordsIsSentWithEveryMemberAndThenForgotten) {
  crash_is("panic", kPanicText);
  auto answer = report(" \n\t ");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"sent":1,"issues":["https://tracker.test/9"],"errors":[]})");

  ASSERT_EQ(service_.posts().size(), 1u);
  const std::string body = service_.posts()[0].body;
  // The time and the id differ from run to run, so they are read back from the body and put into
  // the expected text. Comparing the raw text then also catches an extra member or a changed key
  // order.
  const json sent = json::parse(body);
  const std::string id = sent.at("id");
  EXPECT_TRUE(std::regex_match(id, std::regex("app-crash-[0-9a-f]{8}"))) << id;
  // Every member, in byte order of the keys, as it goes out on the wire.
  EXPECT_EQ(body, R"({"at":)" + std::to_string(sent.at("at").get<int64_t>()) +
                      R"(,"category":"crash","client":{"app_version":"0.1.23","os":)" + json(os_description()).dump() +
                      R"(},"id":")" + id + R"(","mod":"app","report_id":")" + id +
                      R"(","schema":1,"source":"launcher","test":false,"text":)" +
                      json("Kelvor's Mods closed unexpectedly.\n\n" + kPanicText).dump() + R"(,"version":"0.1.23"})");

  EXPECT_FALSE(fs::exists(crash_file()));
  EXPECT_EQ(crash(), std::nullopt);
  // With the crash forgotten the command fails before it posts, so the count of posts stays at
  // one.
  auto again = report("more");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "There is no crash to report.");
  EXPECT_EQ(service_.posts().size(), 1u);
}

// A kind other than "panic" gets the note about missing details. The words are trimmed first, so
// the note follows on the same line although they ended in a line break.
TEST_F(CrashReport, AnUncleanExitSaysNoDetailsWereSaved) {
  crash_is("unclean", kUncleanText);
  fs::remove(crash_file());  // deleted by hand: success still clears the crash
  ASSERT_TRUE(report("It froze when I clicked Install.\n").ok());
  const json sent = service_.posts().at(0).json();
  EXPECT_EQ(sent.at("text"), "It froze when I clicked Install. (no crash details were saved)\n\n" + kUncleanText);
  EXPECT_EQ(crash(), std::nullopt);
}

TEST_F(CrashReport, TestReportsGetTheTestIdForm) {
  crash_is("panic", kPanicText);
  {
    // The command's own flag is false here, so only the environment variable can make this a test
    // report. The scope ends before the second report, which relies on the flag alone.
    ScopedEnv forced("KELVORS_MODS_TEST_REPORTS", "1");
    ASSERT_TRUE(report("x", false).ok());
  }
  // The first success forgot the crash, so it has to be set again or the next report would be
  // refused.
  crash_is("panic", kPanicText);
  ASSERT_TRUE(report("x", true).ok());
  for (const auto& post : service_.posts()) {
    const json sent = post.json();
    EXPECT_TRUE(std::regex_match(sent.at("id").get<std::string>(), std::regex("test-app-crash-[0-9a-f]{8}")))
        << post.body;
    EXPECT_EQ(sent.at("test"), true);
  }
}

TEST_F(CrashReport, ABusyServiceKeepsTheCrashForAnotherTry) {
  // The first post gets the 503, and later ones get the default 200.
  FakeBugService busy({BugServiceAnswer{503, ""}, BugServiceAnswer{}});
  fixture_.use_bug_service(busy.url());
  crash_is("panic", kPanicText);

  auto answer = report("");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "the bug service is busy (HTTP 503 Service Unavailable); it stays queued");
  EXPECT_TRUE(fs::exists(crash_file()));
  EXPECT_EQ(crash(), (LastCrash{"panic", kPanicText}));

  ASSERT_TRUE(report("").ok());  // a second try sends a new report
  ASSERT_EQ(busy.posts().size(), 2u);
  // The id is made anew for each attempt, not kept with the crash.
  EXPECT_NE(busy.posts()[0].json().at("id"), busy.posts()[1].json().at("id"));
  EXPECT_FALSE(fs::exists(crash_file()));
}

// The kind is compared exactly: "Panic" is not "panic" and so gets the note. The digits passed in
// become the end of the id, and a test report only adds "test-" in front.
TEST(CrashReportObject, BuildsTheTextFromTheWordsTheNoteAndTheCrash) {
  const CrashReportInput input{"  Hello  ", false, "0.1.23", "Debian x86_64", 0, "00000000"};
  EXPECT_EQ(crash_report_object(LastCrash{"panic", "d"}, input).at("text"), "Hello\n\nd");
  EXPECT_EQ(crash_report_object(LastCrash{"Panic", "d"}, input).at("text"), "Hello (no crash details were saved)\n\nd");
  EXPECT_EQ(crash_report_object(LastCrash{"panic", "d"}, input).at("id"), "app-crash-00000000");
  EXPECT_EQ(crash_report_id(true, "0badf00d"), "test-app-crash-0badf00d");
}

}  // namespace
}  // namespace km
