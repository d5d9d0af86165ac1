/*
 * Checks how a companion's local page is recognized and how its brain status is read. Probing
 * sorts a page into free, ours or other; local_page_url lets only local http addresses through;
 * brain_from_reply turns a JSON body into a Brain, and fetch_brain_status joins request and
 * parsing, falling back to the default Brain. The listeners send canned replies on real ports, so
 * the tests can also look at the requests and count connections. The last tests run the fake
 * companion program to check that it behaves as the other tests rely on.
 */
#include "companion/local_client.h"

#include <gtest/gtest.h>

#include "companion_fixtures.h"
#include "core/http.h"

namespace km {
namespace {

using testing::RawListener;
using Clock = std::chrono::steady_clock;

// The head comes without its final line break, because the Content-Length line and the blank line
// are added here. A caller's own head replaces the status line as well. The length is in bytes, as
// HTTP wants it.
std::string http_reply(const std::string& body,
                       const std::string& head = "HTTP/1.0 200 OK\r\nContent-Type: text/html") {
  return head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ProbeCompanionPage, FreeWhenNothingListensOrThePageIsNotLocal) {
  const int port = testing::unused_port();
  const auto started = Clock::now();
  EXPECT_EQ(probe_companion_page("http://127.0.0.1:" + std::to_string(port)).kind, PageProbe::Kind::Free);
  // Nothing listens on the port, so the answer must come from the refused connection and not from
  // running out a timeout.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(probe_companion_page("no address").kind, PageProbe::Kind::Free);

  // A listener the page names only through a non-loopback host or another scheme is never reached.
  RawListener listener(http_reply("<title>Quorral Companion</title>"));
  const std::string port_text = std::to_string(listener.port());
  for (const std::string& page :
       {"http://0.0.0.0:" + port_text, "https://127.0.0.1:" + port_text, "http://[::ffff:127.0.0.1]:" + port_text}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(probe_companion_page(page).kind, PageProbe::Kind::Free);
  }
  // Has to come before the two probes below, which do connect. A count of 0 shows that the pages
  // above were turned down without a connection.
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_EQ(probe_companion_page("http://localhost:" + port_text).kind, PageProbe::Kind::Ours);
  EXPECT_EQ(probe_companion_page(listener.page()).kind, PageProbe::Kind::Ours);
  // The whole request is compared: HTTP/1.0, no extra headers, and a Host line that includes the
  // port.
  EXPECT_EQ(listener.last_request(), "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + port_text + "\r\n\r\n");
}

// A program that accepts but never replies still occupies the port, so it is Other with an empty
// title, not Free. The read bound is 200 ms; the 2 s limit leaves room for a slow machine.
TEST(ProbeCompanionPage, ASilentListenerIsOtherWithinTheReadBound) {
  RawListener silent(std::nullopt);
  CompanionTimings timings;
  timings.probe_read = std::chrono::milliseconds(200);
  const auto started = Clock::now();
  EXPECT_EQ(probe_companion_page(silent.page(), timings), (PageProbe{PageProbe::Kind::Other, ""}));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

TEST(ProbeCompanionPage, MarkersAndTitles) {
  const std::string title100(100, 'x');
  struct Case {
    const char* name;
    std::string reply;
    PageProbe expected;
  };
  // The marker counts in the body or in a header, with a small or capital c, and then no title is
  // reported. Otherwise the title is trimmed and cut to 60 characters. It ends at a second opening
  // tag, or at the end of the page if it is never closed, and an upper-case tag is not recognized.
  // Only the first 64 KiB (65,536 bytes) are searched, so a marker after 70,000 spaces is missed.
  const std::vector<Case> cases = {
      {"marker in the body", http_reply("<p>Kelvor's Quorral companion</p>"), {PageProbe::Kind::Ours, ""}},
      {"marker in a header",
       http_reply("<title>x</title>", "HTTP/1.0 200 OK\r\nServer: Quorral Companion"),
       {PageProbe::Kind::Ours, ""}},
      {"white space around", http_reply("<title>  Print server  </title>"), {PageProbe::Kind::Other, "Print server"}},
      {"long title", http_reply("<title>" + title100 + "</title>"), {PageProbe::Kind::Other, std::string(60, 'x')}},
      {"60 characters, not bytes",
       http_reply("<title>" +
                  std::string(70 * 2, '\0')
                      .replace(0, 140,
                               [] {
                                 std::string s;
                                 // This character takes two bytes in UTF-8, so the title is 140
                                 // bytes long and the expected one 120. A cut at 60 bytes would
                                 // leave only 30 characters.
                                 for (int i = 0; i < 70; ++i) s += "\xc3\xa9";
                                 return s;
                               }()) +
                  "</title>"),
       {PageProbe::Kind::Other,
        [] {
          std::string s;
          for (int i = 0; i < 60; ++i) s += "\xc3\xa9";
          return s;
        }()}},
      {"no closing tag", http_reply("<title> rest of it \n"), {PageProbe::Kind::Other, "rest of it"}},
      {"second opening tag", http_reply("<title>one<title>two</title>"), {PageProbe::Kind::Other, "one"}},
      {"upper-case tag", http_reply("<TITLE>Shout</TITLE>"), {PageProbe::Kind::Other, ""}},
      {"no title", http_reply("<p>hello</p>"), {PageProbe::Kind::Other, ""}},
      {"marker past 64 KiB", http_reply(std::string(70'000, ' ') + "Quorral Companion"), {PageProbe::Kind::Other, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener(c.reply);
    EXPECT_EQ(probe_companion_page(listener.page()), c.expected);
  }
}

TEST(LocalPageUrl, OnlyLocalHttpPagesAndThePathReplacesThePagesOwn) {
  struct Case {
    const char* page;
    const char* path;
    std::string expected;  // the URL, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765", "/api/status", "http://127.0.0.1:8765/api/status", true},
      {"http://localhost:9000/app?x=1#f", "/api/status", "http://localhost:9000/api/status", true},
      {"HTTP://LOCALHOST:9000", "/", "http://localhost:9000/", true},
      {"https://127.0.0.1:8765", "/", "https://127.0.0.1:8765/ is not a local companion page.", false},
      {"http://192.168.1.5:8765", "/", "http://192.168.1.5:8765/ is not a local companion page.", false},
      {"http://127.0.0.2:8765", "/", "http://127.0.0.2:8765/ is not a local companion page.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    auto url = local_page_url(c.page, c.path);
    // Fatal, because the next line reads the value or the error depending on c.ok, and only one of
    // them exists.
    ASSERT_EQ(url.ok(), c.ok);
    EXPECT_EQ(c.ok ? *url : url.error(), c.expected);
  }
  EXPECT_FALSE(local_page_url("not a url", "/").ok());
}

// One bad field makes the whole body count as no brain; it is not replaced by its default. Fields
// that are absent or null do take their defaults.
TEST(ReadBrain, BodiesToTheBrainJson) {
  const std::string off = R"({"mode":"off","state":"off","progress":null,"model":null,"ready":false,"error":null})";
  struct Case {
    const char* body;
    std::optional<std::string> brain;  // brain_from_reply's Brain as JSON, or none
  };
  // The fields may stand under "brain", at the top level, or in an array in the order mode, state,
  // progress, model, ready, error, which may be short but not longer than six. Unknown keys such
  // as "version" are ignored. A "brain" that is null does not fall back to the top level. Progress
  // must be an integer that fits: 255 passes, while 256, -1 and even 50.0 are refused.
  const std::vector<Case> cases = {
      {R"({"brain":{"mode":"local","state":"ready","model":"m1"}})",
       R"({"mode":"local","state":"ready","progress":null,"model":"m1","ready":false,"error":null})"},
      {R"({"mode":"server","ready":true})",
       R"({"mode":"server","state":"off","progress":null,"model":null,"ready":true,"error":null})"},
      {R"({"brain":{"mode":"local","state":"downloading","progress":12,"version":"9"}})",
       R"({"mode":"local","state":"downloading","progress":12,"model":null,"ready":false,"error":null})"},
      {R"({"brain":["server","error",null,null,false,"no gpu"]})",
       R"({"mode":"server","state":"error","progress":null,"model":null,"ready":false,"error":"no gpu"})"},
      {R"({"brain":["local"]})",
       R"({"mode":"local","state":"off","progress":null,"model":null,"ready":false,"error":null})"},
      {R"({"brain":{"progress":255}})",
       R"({"mode":"off","state":"off","progress":255,"model":null,"ready":false,"error":null})"},
      {R"({"brain":null,"mode":"local"})", std::nullopt},
      {R"({"status":"ok"})", std::nullopt},
      {R"({"brain":{"progress":256}})", std::nullopt},
      {R"({"brain":{"progress":-1}})", std::nullopt},
      {R"({"brain":{"progress":12.5}})", std::nullopt},
      {R"({"brain":{"progress":50.0}})", std::nullopt},
      {R"({"brain":{"mode":3}})", std::nullopt},
      {R"({"brain":{"ready":"yes"}})", std::nullopt},
      {R"({"brain":{"model":false}})", std::nullopt},
      {R"({"brain":[1,2,3,4,5,6,7]})", std::nullopt},
      {R"(["local","ready"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto brain = brain_from_reply(json::parse(c.body));
    ASSERT_EQ(brain.has_value(), c.brain.has_value());
    if (brain) {
      EXPECT_EQ(brain_json(*brain).dump(), *c.brain);
    }
  }
  // A default Brain serializes to the "off" text, which is what callers see when nothing could be
  // read.
  EXPECT_EQ(brain_json(Brain{}).dump(), off);
}

TEST(FetchBrainStatus, TheStatusOrTheDefaultBrainOnAnyFailure) {
  auto client = make_http_client().value();
  const std::string json_head = "HTTP/1.0 200 OK\r\nContent-Type: application/json";
  RawListener answering(http_reply(R"({"brain":{"mode":"local","state":"ready","model":"m1"}})", json_head));
  EXPECT_EQ(fetch_brain_status(*client, answering.page()),
            (Brain{"local", "ready", std::nullopt, "m1", false, std::nullopt}));
  // The 27 characters are the request line, its line break and the H that begins the next header.
  EXPECT_EQ(answering.last_request().substr(0, 27), "GET /api/status HTTP/1.1\r\nH");
  EXPECT_NE(answering.last_request().find("User-Agent: KelvorsMods/"), std::string::npos);

  RawListener html(http_reply("<html></html>"));
  RawListener failing(http_reply("{}", "HTTP/1.0 500 Internal Server Error"));
  // Points at the page that gives a ready brain, so following the redirect would show both in the
  // result and in that listener's connection count.
  RawListener redirecting(http_reply("", "HTTP/1.0 302 Found\r\nLocation: " + answering.page() + "/api/status"));
  RawListener silent(std::nullopt);
  CompanionTimings quick;
  // Keeps the silent listener from holding the test up for the normal request time.
  quick.status_request = std::chrono::milliseconds(200);
  for (const std::string& page : {html.page(), failing.page(), redirecting.page(), silent.page(),
                                  std::string("http://192.168.1.5:1"), std::string("nothing")}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(fetch_brain_status(*client, page, quick), Brain{});
  }
  EXPECT_EQ(answering.connections(), 1);  // the redirect was not followed
}

}  // namespace
}  // namespace km

#include <httplib.h>

namespace km {
namespace {

// The fake companion itself, started outside any manager, serving its page on `port`.
ChildProcess start_fake(int port, const std::filesystem::path& record, std::vector<std::string> switches) {
  SpawnSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-m",       "fake_companion", "--port",     std::to_string(port),
                    "--record", record.string(),  "--max-life", "30"};
  spec.arguments.insert(spec.arguments.end(), switches.begin(), switches.end());
  // Lets "python3 -m" find the module in the source folder, without installing it.
  spec.environment = {{"PYTHONPATH", testing::fake_companion_source()}};
  return std::move(spawn_process(spec)).value();
}

TEST(FakeCompanionPage, ServesTheMarkerTheStatusAndGuardsTheBrainSwitch) {
  testing::TempDir folder;
  const int port = testing::unused_port();
  ChildProcess fake = start_fake(port, folder.path() / "r.json", {});
  // The record is the sign that the program has started; probing before it could find the port
  // free.
  ASSERT_FALSE(testing::wait_for_record(folder.path() / "r.json").is_null());
  const std::string page = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(probe_companion_page(page).kind, PageProbe::Kind::Ours);
  httplib::Client client("127.0.0.1", port);
  // Sent without the x-quorral header, so the switch is refused with 403. The same body with the
  // header is accepted below.
  auto refused = client.Post("/api/brain", R"({"enabled":true})", "application/json");
  // The result is empty when no response arrived, so this is checked before the status is read.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto switched =
      client.Post("/api/brain", httplib::Headers{{"x-quorral", "1"}}, R"({"enabled":true})", "application/json");
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->status, 200);
  // The answer to the switch is itself a brain body and already shows the new mode.
  EXPECT_EQ(brain_from_reply(json::parse(switched->body))->mode, "local");
  fake.kill_group_and_reap();
}

// The first program answers with something that is not JSON, the second takes 3 s against a limit
// of 300 ms.
TEST(FakeCompanionPage, OddAndSlowStatusAnswersGiveTheDefaultBrain) {
  testing::TempDir folder;
  auto client = make_http_client().value();
  CompanionTimings quick;
  quick.status_request = std::chrono::milliseconds(300);
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{"--status-body", "<html>odd</html>"}, std::vector<std::string>{"--slow", "3"}}) {
    SCOPED_TRACE(switches[0]);
    const int port = testing::unused_port();
    // Otherwise the second pass would find the first program's record and go on before its own was
    // up. On the first pass there is no file, and remove then does nothing.
    std::filesystem::remove(folder.path() / "r.json");
    ChildProcess fake = start_fake(port, folder.path() / "r.json", switches);
    ASSERT_FALSE(testing::wait_for_record(folder.path() / "r.json").is_null());
    EXPECT_EQ(fetch_brain_status(*client, "http://127.0.0.1:" + std::to_string(port), quick), Brain{});
    fake.kill_group_and_reap();
  }
}

}  // namespace
}  // namespace km
