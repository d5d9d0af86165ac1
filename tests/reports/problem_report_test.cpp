/*
 * Runs report_problem against a local fake bug service and checks both the answer given to the
 * caller and the JSON body that was posted. A test first lays out a catalog, installed mods, Lua
 * error files or screenshots with the fixture's helpers, then sends a request through report(),
 * then reads the post back through sent() or messages_sent(). The game check is a shell command
 * held in the fixture's lister, so a test can make the game seem to run or prove that the check
 * never happened. Refusals are checked together with the number of posts, because a refused report
 * must not reach the service.
 */
#include "reports/problem_report.h"

#include <gtest/gtest.h>

#include <regex>

#include "fake_bug_service.h"
#include "report_test_support.h"
#include "reports/report_ids.h"
#include "reports/screenshots.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::catalog_mod;
using km::testing::FakeBugService;
using km::testing::ReportTestState;
using km::testing::ScopedEnv;
using km::testing::write_text;

// The type of a screenshot is judged from its leading bytes, so a test file passes as a PNG once
// it starts with these eight, whatever follows them.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
// Holds no quote or backslash, so a test can splice it unescaped into the expected JSON text.
const std::string kRunningNote =
    "The game is running, so its error log was not read. Close the game and send again to include it.";

// Every test gets its own service, temporary folder and catalog, so post counts and indexes start
// at zero in each.
class ProblemReport : public ::testing::Test {
 protected:
  // The game folder has to be set before add_mod() installs anything, because the install step
  // dereferences the game_dir setting.
  ProblemReport() {
    fixture_.use_bug_service(service_.url());
    flavor_ = fixture_.make_game_folder();
  }

  // Calls append to the catalog, so the order of calls is the catalog order that the "unsure"
  // report follows. With `installed` false the mod is known to the catalog but has no version and
  // no TOC file.
  CatalogMod add_mod(const std::string& id, const std::string& name, bool installed = true) {
    const CatalogMod mod = catalog_mod(id, name);
    fixture_.add_to_catalog(mod);
    if (installed) fixture_.install(mod, "2.4.1");
    return mod;
  }
  // `entries` are Lua table texts of the mod's error list in the account's file.
  void errors_in(const std::string& account, const std::string& name, const std::vector<std::string>& entries) {
    // The variable is named after the mod and the entries sit in its `errors` table: for "Alpha"
    // the file reads AlphaBugs = { queue = {}, errors = { ... } }. The empty queue keeps waiting
    // reports out of these tests.
    std::string lua = name + "Bugs = { queue = {}, errors = {\n";
    for (const std::string& entry : entries) lua += "  " + entry + ",\n";
    write_text(flavor_ / "WTF" / "Account" / account / "SavedVariables" / (name + ".lua"), lua + "} }\n");
  }
  std::string screenshot(const std::string& name, const std::string& head, size_t size) {
    std::string bytes = head;
    // Pads the head up to the exact size, so a limit can be met or passed by one byte; a 3-byte
    // head with size 10 gets seven 'x'.
    bytes.resize(size, 'x');
    const fs::path path = fixture_.tmp.path() / "shots" / name;
    write_text(path, bytes);
    // Without this the path would be refused as not picked or dropped before its type or size is
    // looked at.
    remember_user_files(fixture_.reports, {path.string()});
    return path.string();
  }

  // Goes through the same JSON keys as a real request, so the reading of the arguments is tested
  // too. The defaults give a plain report: no errors, no screenshots, not a test.
  Result<ordered_json> report(const std::string& target, const std::string& text, bool include_errors = false,
                              const std::vector<std::string>& screenshots = {}, bool test = false) {
    return report_problem(fixture_.state, fixture_.catalog, fixture_.reports,
                          json{{"target", target},
                               {"text", text},
                               {"test", test},
                               {"includeErrors", include_errors},
                               {"screenshots", screenshots}},
                          fixture_.lister);
  }
  // Body of the i-th post in order of arrival; a second successful report in the same test is
  // sent(1).
  json sent(size_t i = 0) { return service_.posts().at(i).json(); }
  // Joins each message with the mod it was filed under, so one comparison covers order, selection
  // and attribution. A body without an `errors` field gives an empty list.
  std::vector<std::string> messages_sent() {
    std::vector<std::string> out;
    for (const json& entry : sent().value("errors", json::array()))
      out.push_back(entry.at("message").get<std::string>() + "@" + entry.at("mod").get<std::string>());
    return out;
  }

  // Declared before fixture_ so that it is built first and destroyed last; the state holds its
  // address for the whole test.
  FakeBugService service_;
  ReportTestState fixture_;
  fs::path flavor_;
};

TEST_F(ProblemReport, ABlankTextIsRefusedBeforeTheGameIsChecked) {
  // The game check creates this file when it runs, so its absence afterwards proves that the text
  // was refused first.
  const fs::path marker = fixture_.tmp.path() / "checked";
  fixture_.lister.program = "/bin/sh";
  fixture_.lister.arguments = {"-c", "touch '" + marker.string() + "'; printf 'bash\\n'"};
  // The no-break space U+00A0 sits among the ASCII blanks, so trimming has to know more than ASCII
  // whitespace for this text to count as empty.
  auto answer = report("app", " \n\u00a0\t\n");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Say what went wrong first.");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(service_.posts().empty());
}

TEST_F(ProblemReport, AnAppReportCarriesTheAppVersionAndTheClient) {
  fixture_.state.settings.beta = true;
  // Errors are asked for, yet the app has no mod whose error list could be read: the expected body
  // below has no `errors` field and the answer has no note.
  auto answer = report("app", "  The window stays white.  \n", true);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"sent":1,"issues":["https://tracker.test/1"],"errors":[]})");
  const json body = sent();
  const std::string id = body.at("id");
  EXPECT_TRUE(std::regex_match(id, std::regex("app-[0-9a-f]{8}"))) << id;
  // The whole body is compared, so an extra field fails the test as surely as a missing one. The
  // id and the time differ from run to run and are therefore copied from the body; the id's form
  // was checked just before.
  const json expected = {{"schema", 1},
                         {"id", id},
                         {"report_id", id},
                         {"mod", "app"},
                         {"at", body.at("at")},
                         {"category", "other"},
                         {"text", "The window stays white."},
                         {"source", "launcher"},
                         {"client", {{"os", os_description()}, {"app_version", "0.1.23"}, {"beta", true}}},
                         {"version", "0.1.23"}};
  EXPECT_EQ(body, expected);
}

TEST_F(ProblemReport, ALongTextIsCutToTwoThousandScalarValues) {
  // 2000 scalar values of 1, 2, 3 and 4 bytes, then 500 more.
  std::string first_2000;
  // Four scalar values per round make 2000 in 500 rounds, but 10 bytes per round make 5000 bytes.
  // A limit counted in bytes would cut this text, and it must arrive whole.
  for (int i = 0; i < 500; ++i) first_2000 += "a\u00e9\u20ac\U0001F642";
  ASSERT_TRUE(report("app", first_2000).ok());
  EXPECT_EQ(sent().at("text"), first_2000);
  std::string more;
  // 250 rounds of two scalar values add the 500 that must be cut off again.
  for (int i = 0; i < 250; ++i) more += "\U0001F642\u00e9";
  ASSERT_TRUE(report("app", first_2000 + more).ok());
  EXPECT_EQ(sent(1).at("text"), first_2000);
  // The first three values take 1 + 2 + 4 = 7 bytes; the cut falls between characters and never
  // inside one.
  EXPECT_EQ(first_scalar_values("a\u00e9\U0001F642b", 3), "a\u00e9\U0001F642");
  EXPECT_EQ(first_scalar_values("ab", 5), "ab");
}

TEST_F(ProblemReport, ScreenshotsAreTheFirstTwoPathsAndObeyTheTypeAndSizeRules) {
  const std::string exact = screenshot("exact.png", kPng, kScreenshotLimit);
  const std::string jpeg = screenshot("small.jpg", "\xff\xd8\xff", 10);
  const std::string over = screenshot("over.png", kPng, kScreenshotLimit + 1);
  const std::string gif = screenshot("shot.gif", "GIF89a", 100);
  const std::string broken = (fixture_.tmp.path() / "shots" / "missing.png").string();

  // The third path names a file that does not exist. The report still succeeds, which shows that
  // paths after the second are not even opened.
  ASSERT_TRUE(report("app", "two shots", false, {exact, jpeg, broken}).ok());
  const json attachments = sent().at("attachments");
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].at("type"), "image/png");
  // The ten bytes are the three of the head and seven 'x'. Base64 turns them into "/9j/", twice
  // "eHh4" and the padded "eA==", 16 characters in all.
  EXPECT_EQ(attachments[1], (json{{"type", "image/jpeg"}, {"data", "/9j/eHh4eHh4eA=="}}));

  auto too_big = report("app", "big", false, {over});
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "A screenshot can be at most 5 MB.");
  // The first screenshot is good and only the second is not; one bad file among those used fails
  // the whole report rather than being dropped from it.
  auto not_an_image = report("app", "gif", false, {jpeg, gif});
  ASSERT_FALSE(not_an_image.ok());
  EXPECT_EQ(not_an_image.error(), "The screenshot must be a PNG or JPEG image.");
  // This path never went through remember_user_files, so it is refused whatever the file holds.
  auto not_offered = report("app", "sneaky", false, {"/etc/passwd"});
  ASSERT_FALSE(not_offered.ok());
  EXPECT_EQ(not_offered.error(), "Could not read the screenshot: the file was not picked or dropped in this window");
  EXPECT_EQ(service_.posts().size(), 1u);  // nothing is sent when a used screenshot fails
}

TEST_F(ProblemReport, AModsErrorsAreTheTenNewestDistinctMessagesFromEveryAccount) {
  add_mod("alpha", "Alpha");
  std::vector<std::string> first, second;
  // The times interleave across the two accounts: this list runs 10, 20 ... 80 and the next one
  // 15, 25 ... 75. Taking the newest of one account after the other would give a different order.
  for (int i = 1; i <= 8; ++i)
    first.push_back("{ message = 'first " + std::to_string(i) + "', at = " + std::to_string(i * 10) + " }");
  for (int i = 1; i <= 7; ++i)
    second.push_back("{ message = 'second " + std::to_string(i) + "', at = " + std::to_string(i * 10 + 5) + " }");
  second.push_back("{ message = 'first 8', at = 1 }");    // an older copy of a message: only the newer one stays
  second.push_back("{ message = 'no time' }");            // counts as time 0
  second.push_back("{ text = 'no message', at = 999 }");  // not an error entry
  second.push_back("'just text'");
  errors_in("Aaron", "Alpha", first);
  errors_in("Zed", "Alpha", second);

  auto answer = report("alpha", "errors please", true);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"sent":1,"issues":["https://tracker.test/1"],"errors":[]})");
  // By time these are 80, 75, 70 and so on down to 35, which makes ten; "first 3" at 30 is the
  // first to fall out. "first 8" appears once, at its newer time of 80 and not at 1.
  EXPECT_EQ(messages_sent(),
            (std::vector<std::string>{"first 8@alpha", "second 7@alpha", "first 7@alpha", "second 6@alpha",
                                      "first 6@alpha", "second 5@alpha", "first 5@alpha", "second 4@alpha",
                                      "first 4@alpha", "second 3@alpha"}));
  EXPECT_EQ(sent().at("version"), "2.4.1");
  EXPECT_EQ(sent().at("mod"), "alpha");
  EXPECT_TRUE(std::regex_match(sent().at("id").get<std::string>(), std::regex("alpha-launcher-[0-9a-f]{8}")));
  EXPECT_FALSE(sent().contains("unsure"));
}

TEST_F(ProblemReport, UnsureTakesTheInstalledModsInCatalogOrderUpToTenErrors) {
  // All three mods use the times 1 to 6, so one list sorted by time would mix them. Each entry
  // also claims the mod 'other', which must give way to the id of the mod whose file it was found
  // in.
  for (const auto& [id, name] :
       std::vector<std::pair<std::string, std::string>>{{"alpha", "Alpha"}, {"beta", "Beta"}, {"gamma", "Gamma"}}) {
    add_mod(id, name);
    std::vector<std::string> entries;
    for (int i = 1; i <= 6; ++i)
      entries.push_back("{ message = '" + name + " " + std::to_string(i) + "', at = " + std::to_string(i) +
                        ", mod = 'other' }");
    errors_in("Main", name, entries);
  }
  add_mod("delta", "Delta", false);
  ASSERT_TRUE(report("unsure", "something is off", true, {}, true).ok());
  // Newest first within a mod, mod after mod: six from Alpha, then four from Beta reach the limit
  // of ten, and Gamma gets no place.
  EXPECT_EQ(messages_sent(), (std::vector<std::string>{"Alpha 6@alpha", "Alpha 5@alpha", "Alpha 4@alpha",
                                                       "Alpha 3@alpha", "Alpha 2@alpha", "Alpha 1@alpha", "Beta 6@beta",
                                                       "Beta 5@beta", "Beta 4@beta", "Beta 3@beta"}));
  const json body = sent();
  EXPECT_EQ(body.at("unsure"), true);
  EXPECT_EQ(body.at("test"), true);
  // An unsure report covers several installed mods, so it carries no single version.
  EXPECT_FALSE(body.contains("version"));
  EXPECT_TRUE(std::regex_match(body.at("id").get<std::string>(), std::regex("test-unsure-launcher-[0-9a-f]{8}")));
}

TEST_F(ProblemReport, TheGameRunningLeavesTheErrorsOutWithANote) {
  add_mod("alpha", "Alpha");
  errors_in("Main", "Alpha", {"{ message = 'boom', at = 1 }"});
  fixture_.game_is(true);
  auto answer = report("alpha", "errors please", true);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // A running game does not stop the report: it is sent without errors, and the note travels in
  // the answer's `errors` list, although the command succeeded.
  EXPECT_EQ(answer->dump(), R"({"sent":1,"issues":["https://tracker.test/1"],"errors":[")" + kRunningNote + R"("]})");
  EXPECT_FALSE(sent().contains("errors"));

  // The note belongs to errors that were asked for and left out, so a report that did not ask gets
  // none.
  answer = report("alpha", "no errors asked", false);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->at("errors"), ordered_json::array());
  answer = report("app", "the app", true);  // no mod to read errors from: no note
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->at("errors"), ordered_json::array());
}

TEST_F(ProblemReport, TargetsOutsideTheCatalogAndIdsTooLongAreRefused) {
  add_mod("alpha", "Alpha", false);
  // A report id may have 64 characters. "-launcher-" and the eight hex digits take 18, so a mod id
  // of 46 just fits and one of 47 makes 65. A test report also starts with "test-", five more, so
  // there 42 is already too long: 5 + 42 + 18 = 65.
  add_mod(std::string(46, 'm'), "Long", false);
  add_mod(std::string(47, 'n'), "Longer", false);
  add_mod(std::string(42, 'o'), "Test long", false);

  // The lookup is exact: another case or a leading space makes it a different id, and the message
  // repeats the target as given.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"beta", "beta is not in the catalog"},
      {"Alpha", "Alpha is not in the catalog"},
      {" alpha", " alpha is not in the catalog"},
      {std::string(47, 'n'), "could not build the report"},
  };
  for (const auto& [target, expected] : refused) {
    auto answer = report(target, "text");
    ASSERT_FALSE(answer.ok()) << target;
    EXPECT_EQ(answer.error(), expected);
  }
  auto test_report = report(std::string(42, 'o'), "text", false, {}, true);
  ASSERT_FALSE(test_report.ok());
  EXPECT_EQ(test_report.error(), "could not build the report");
  EXPECT_TRUE(service_.posts().empty());

  // The longest id that fits; a mod that is not installed is reported without a version.
  ASSERT_TRUE(report(std::string(46, 'm'), "text").ok());
  EXPECT_FALSE(sent().contains("version"));
  // The request itself says test = false; the environment switch overrides it, and both the `test`
  // field and the id prefix follow.
  ScopedEnv forced("KELVORS_MODS_TEST_REPORTS", "1");
  ASSERT_TRUE(report("alpha", "text").ok());
  EXPECT_EQ(sent(1).at("test"), true);
  EXPECT_TRUE(sent(1).at("id").get<std::string>().starts_with("test-alpha-launcher-"));
}

TEST_F(ProblemReport, ABusyOrRefusingServiceFailsTheCommandWithItsText) {
  // The message in a refusal's JSON body becomes the error text word for word.
  FakeBugService refusing({km::testing::BugServiceAnswer{422, R"({"message":"Too short."})"}});
  fixture_.use_bug_service(refusing.url());
  auto answer = report("app", "x");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Too short.");
  // With no service at all the command fails as well. Here the caller gets an error result,
  // whereas send_bugs lists such a failure inside a successful one.
  fixture_.use_bug_service(std::string(km::testing::kNobodyListens));
  answer = report("app", "x");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "could not reach the bug service (error sending request: connection refused)");
}

}  // namespace
}  // namespace km
