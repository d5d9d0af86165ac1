/*
 * Checks send_bugs, which reads the reports that mods queued in their SavedVariables files, posts
 * them one by one and records the accepted ids in bugs-sent.json. That record links one run to the
 * next: an id in it is not posted again, while a report that was refused or not reached stays on
 * offer. The fake service answers from a script, so a test can place a refusal, a busy answer or a
 * redirect at a chosen report. The last two tests run several threads against the same record to
 * show that no report is sent twice and no id is lost.
 */
#include "reports/send_bugs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "core/files.h"
#include "fake_bug_service.h"
#include "report_test_support.h"
#include "support/wait_until.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::BugServiceAnswer;
using km::testing::catalog_mod;
using km::testing::FakeBugService;
using km::testing::ReportTestState;
using km::testing::write_text;

// The answer has a number but no link, so the result names the issue as "issue 41".
const BugServiceAnswer kAccepted{200, R"({"ok":true,"number":41})"};
// A refusal concerns one report, so sending goes on with the next; the busy answer below concerns
// the service, so sending stops.
const BugServiceAnswer kRefused{400, ""};
const BugServiceAnswer kBusy{503, ""};

// A game folder whose account "Main" holds the reports of the mods, each mod's reports in its own
// SavedVariables file ({Name}.lua, variable {Name}Bugs).
class SendBugs : public ::testing::Test {
 protected:
  SendBugs() { flavor_ = fixture_.make_game_folder(); }

  // Adds an installed mod with its queued reports. The times count up from 100 in the order of the
  // ids, so list order and age order agree and the expected posts can be written in the same
  // order.
  void mod_with_reports(const std::string& id, const std::string& name, const std::vector<std::string>& report_ids) {
    const CatalogMod mod = catalog_mod(id, name);
    fixture_.add_to_catalog(mod);
    fixture_.install(mod, "1.0");
    std::string lua = name + "Bugs = {\n";
    int at = 100;
    for (const std::string& report : report_ids)
      lua += "  { id = '" + report + "', text = 'broke', at = " + std::to_string(at++) + " },\n";
    write_text(flavor_ / "WTF" / "Account" / "Main" / "SavedVariables" / (name + ".lua"), lua + "}\n");
  }

  // Without an id the reports of all mods are sent.
  Result<SendResult> send(const std::optional<std::string>& only = std::nullopt) {
    return send_bugs(fixture_.state, fixture_.catalog, only, fixture_.lister);
  }
  std::string sent_file() { return read_file_bytes(fixture_.state.data_dir / "bugs-sent.json").value(); }
  // Ids in the order in which the service received them, refused ones included.
  std::vector<std::string> posted_ids(const FakeBugService& service) {
    std::vector<std::string> ids;
    for (const auto& post : service.posts()) ids.push_back(post.json().at("id"));
    return ids;
  }

  ReportTestState fixture_;
  fs::path flavor_;
};

TEST_F(SendBugs, ARefusedReportIsSkippedAndOnlyTheAcceptedOnesAreRecorded) {
  FakeBugService service({kAccepted, kRefused, kAccepted});
  fixture_.use_bug_service(service.url());
  mod_with_reports("alpha", "Alpha", {"alpha-report-1", "alpha-report-2", "alpha-report-3"});
  // An id from an earlier run: the new ids must be merged with it, not written over it. Its name
  // sorts last, which shows that the record is kept sorted.
  write_text(fixture_.state.data_dir / "bugs-sent.json", R"({"ids":["zzz-sent-before"]})");

  auto result = send();
  ASSERT_TRUE(result.ok()) << result.error();
  // The refusal is listed under the mod's name, yet the call as a whole succeeds and counts two
  // sent.
  EXPECT_EQ(send_result_json(*result).dump(),
            R"j({"sent":2,"issues":["issue 41","issue 41"],"errors":["Alpha: refused (HTTP 400 Bad Request)"]})j");
  EXPECT_EQ(posted_ids(service), (std::vector<std::string>{"alpha-report-1", "alpha-report-2", "alpha-report-3"}));
  EXPECT_EQ(sent_file(),
            "{\n  \"ids\": [\n    \"alpha-report-1\",\n    \"alpha-report-3\",\n    \"zzz-sent-before\"\n  ]\n}");

  // The refused report is offered again, and only it.
  result = send();
  ASSERT_TRUE(result.ok()) << result.error();
  // Three posts came from the first run, so a total of four means that the two recorded reports
  // were skipped.
  EXPECT_EQ(posted_ids(service).back(), "alpha-report-2");
  EXPECT_EQ(service.posts().size(), 4u);
}

TEST_F(SendBugs, ABusyServiceStopsEverythingAfterIt) {
  // The second post gets the busy answer, so the first report of Alpha is filed, the second stays
  // queued and Beta is not tried at all.
  FakeBugService service({kAccepted, kBusy});
  fixture_.use_bug_service(service.url());
  mod_with_reports("alpha", "Alpha", {"alpha-report-1", "alpha-report-2"});
  mod_with_reports("beta", "Beta", {"beta-report-1", "beta-report-2"});

  auto result = send();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(
      send_result_json(*result).dump(),
      R"j({"sent":1,"issues":["issue 41"],"errors":["Alpha: the bug service is busy (HTTP 503 Service Unavailable); it stays queued"]})j");
  EXPECT_EQ(posted_ids(service), (std::vector<std::string>{"alpha-report-1", "alpha-report-2"}));
  EXPECT_EQ(sent_file(), "{\n  \"ids\": [\n    \"alpha-report-1\"\n  ]\n}");
}

TEST_F(SendBugs, AnUnreachableServiceRecordsNothing) {
  fixture_.use_bug_service(std::string(km::testing::kNobodyListens));
  mod_with_reports("alpha", "Alpha", {"alpha-report-1", "alpha-report-2"});
  auto result = send();
  ASSERT_TRUE(result.ok()) << result.error();
  // Two reports are waiting but there is one error: the first failed connection ends the run, as a
  // busy service does.
  EXPECT_EQ(
      send_result_json(*result).dump(),
      R"j({"sent":0,"issues":[],"errors":["Alpha: could not reach the bug service (error sending request: connection refused)"]})j");
  // The file is not even created when there is no accepted id to put in it.
  EXPECT_FALSE(fs::exists(fixture_.state.data_dir / "bugs-sent.json"));
}

TEST_F(SendBugs, ARedirectedReportIsRefusedAndNothingIsRecorded) {
  // Where the redirect leads, the fake service accepts anything as a filed report.
  FakeBugService service({BugServiceAnswer{302, "", "application/json", "/api/bug/moved"}});
  // A redirect counts as a refusal and not as an outage, so the second report is tried too and the
  // errors hold two entries.
  fixture_.use_bug_service(service.url());
  mod_with_reports("alpha", "Alpha", {"alpha-report-1", "alpha-report-2"});
  auto result = send();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(
      send_result_json(*result).dump(),
      R"j({"sent":0,"issues":[],"errors":["Alpha: refused (HTTP 302 Found)","Alpha: refused (HTTP 302 Found)"]})j");
  EXPECT_EQ(posted_ids(service), (std::vector<std::string>{"alpha-report-1", "alpha-report-2"}));
  // Nothing arrived at the address the redirect names. Had it been followed, the reports would
  // have been taken for filed and recorded.
  EXPECT_EQ(service.elsewhere(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fixture_.state.data_dir / "bugs-sent.json"));
}

TEST_F(SendBugs, TheIdArgumentSendsOnlyThatModsReports) {
  FakeBugService service;
  fixture_.use_bug_service(service.url());
  mod_with_reports("alpha", "Alpha", {"alpha-report-1"});
  mod_with_reports("beta", "Beta", {"beta-report-1"});
  auto result = send("beta");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->sent, 1u);
  EXPECT_EQ(posted_ids(service), (std::vector<std::string>{"beta-report-1"}));
  // No mod has this id; the result is empty rather than an error, and the number of posts stays at
  // one.
  result = send("gamma");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, SendResult{});
  EXPECT_EQ(service.posts().size(), 1u);
}

TEST_F(SendBugs, TheGameRunningIsRefusedBeforeAnythingIsReadOrSent) {
  FakeBugService service;
  fixture_.use_bug_service(service.url());
  mod_with_reports("alpha", "Alpha", {"alpha-report-1"});
  // Set after the reports are in place, so there is something to send and only the game check can
  // hold it back.
  fixture_.game_is(true);
  auto result = send();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Close the game first: it rewrites its saved files when it quits.");
  EXPECT_TRUE(service.posts().empty());
}

TEST_F(SendBugs, ARecordThatCannotBeWrittenFailsTheSend) {
  FakeBugService service;
  fixture_.use_bug_service(service.url());
  mod_with_reports("alpha", "Alpha", {"alpha-report-1", "alpha-report-2"});
  // A plain file takes the place of the data folder, so creating the record inside it fails with
  // the system's error 20.
  write_text(fixture_.state.data_dir, "a file where the data folder should be");
  auto result = send();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_EQ(service.posts().size(), 1u);  // the accepted report was not recorded: nothing more is sent
}

// Two and three sends at once: while the first one's first report is held at the service, the
// others have begun (each has run its game check); every report still reaches the service once.
TEST_F(SendBugs, SendsAtOnceEachPostEveryReportExactlyOnce) {
  // The game check appends one line here on each run, so the number of lines tells how many sends
  // have begun. The file lies beside the data folder, outside what the sends write.
  const fs::path lister_runs = fixture_.state.data_dir.parent_path() / "lister-runs";
  fixture_.lister.program = "/bin/sh";
  fixture_.lister.arguments = {"-c", "echo >> '" + lister_runs.string() + "'; printf 'bash\\nsystemd\\n'"};
  // Counts the checks so far; a file that does not exist yet counts as none.
  const auto runs = [&] {
    auto text = read_file_bytes(lister_runs);
    return text.ok() ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  // Each round has a new service and new ids but keeps the game folder and the record. In the
  // second round the reports of "mod2" are therefore found again and must be skipped as already
  // sent.
  for (const int senders : {2, 3}) {
    SCOPED_TRACE(senders);
    FakeBugService service;
    // Set before any thread starts, otherwise the first post could slip through.
    service.hold_first_post();
    fixture_.use_bug_service(service.url());
    const std::string mod = "mod" + std::to_string(senders);
    const std::vector<std::string> ids = {mod + "-report-1", mod + "-report-2", mod + "-report-3"};
    mod_with_reports(mod, "Mod" + std::to_string(senders), ids);

    // Sized in advance so that each thread writes its own element and nothing moves. The initial
    // error makes a send that never ran fail the check below.
    std::vector<Result<SendResult>> results(senders, err(std::string("not run")));
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = send(); });
    // From here on the first sender is in the middle of a post: it has run its game check, and its
    // report is not yet recorded.
    ASSERT_TRUE(service.wait_until_held());
    const auto runs_before = runs();
    // These senders start while no id of this round is in the record. Posting is held back until
    // each has run its game check, which is when sends that did not take turns would post the same
    // reports again.
    for (int i = 1; i < senders; ++i) threads.emplace_back([&, i] { results[i] = send(); });
    (void)testing::wait_until([&] { return runs() >= runs_before + senders - 1; }, std::chrono::seconds(30));
    service.release_held_post();
    for (auto& thread : threads) thread.join();

    // Counting per id catches a report that was posted twice as well as one that was left out.
    std::map<std::string, int> posts_per_id;
    for (const std::string& id : posted_ids(service)) ++posts_per_id[id];
    EXPECT_EQ(posts_per_id, (std::map<std::string, int>{{ids[0], 1}, {ids[1], 1}, {ids[2], 1}}));
    // Which sender posts what is left open; only the sum over all of them is fixed at three.
    uint64_t sent = 0;
    for (const auto& result : results) {
      ASSERT_TRUE(result.ok()) << result.error();
      sent += result->sent;
    }
    EXPECT_EQ(sent, 3u);
    // The record grows over the rounds: 3 * (2 - 1) = 3 ids after the first and 3 * (3 - 1) = 6
    // after the second.
    EXPECT_EQ(json::parse(sent_file()).at("ids").size(), static_cast<size_t>(3 * (senders - 1)));
  }
}

TEST(RecordSentReport, ConcurrentSendsNeverLoseAnId) {
  km::testing::TempDir tmp;
  const fs::path data_dir = tmp.path() / "data";
  write_text(data_dir / "bugs-sent.json", "not json");  // a damaged record counts as empty
  std::vector<std::thread> senders;
  // Four threads with 25 ids each make 100 different ones, since the sender's number times 100
  // keeps the ranges apart: 0 to 24, 100 to 124 and so on. Two threads that read the same old
  // record and each wrote it back would lose ids.
  for (int sender = 0; sender < 4; ++sender) {
    senders.emplace_back([&, sender] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(record_sent_report(data_dir, "report-" + std::to_string(sender * 100 + i)).ok());
    });
  }
  for (auto& thread : senders) thread.join();
  const json record = json::parse(read_file_bytes(data_dir / "bugs-sent.json").value());
  EXPECT_EQ(record.at("ids").size(), 100u);
  // The ids are sorted as text, so "report-10" comes before "report-2".
  EXPECT_TRUE(std::is_sorted(record.at("ids").begin(), record.at("ids").end()));
  // Only the record itself is left: every temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 1);
  ASSERT_TRUE(record_sent_report(data_dir, "report-0").ok());  // an id already there is not added twice
  EXPECT_EQ(json::parse(read_file_bytes(data_dir / "bugs-sent.json").value()).at("ids").size(), 100u);
}

}  // namespace
}  // namespace km
