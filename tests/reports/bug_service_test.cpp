/*
 * Posts bug reports over real HTTP to servers on the loopback address and checks both what is sent
 * and how each ending is sorted into ok, busy or refused. A test starts a server, points a fresh
 * ReportTestState at its address, posts, and then compares the outcome as one text made by
 * outcome_of. FakeBugService gives the complete answers, while two small socket servers here play
 * the cases where an answer breaks off or does not come. The last test covers the choice of the
 * address and sends nothing.
 */
#include "reports/bug_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fake_bug_service.h"
#include "report_test_support.h"

namespace km {
namespace {

using km::testing::BugServiceAnswer;
using km::testing::FakeBugService;
using km::testing::ReportTestState;
using km::testing::ScopedEnv;
using Kind = BugServiceError::Kind;

// What one POST ended in, as one comparable text: "ok: {outcome}" or "busy: ..." / "refused: ...".
std::string outcome_of(const BugServiceResult& result) {
  // get_if gives null when the result holds the other alternative, so the std::get below is
  // reached only for a failure.
  if (const auto* answer = std::get_if<ApiResponse>(&result)) return "ok: " + bug_outcome_text(*answer);
  const auto& failure = std::get<BugServiceError>(result);
  // Busy is the one kind named; any other reads as refused.
  return std::string(failure.kind == Kind::Busy ? "busy: " : "refused: ") + failure.text;
}

// Statuses 200 and 201 are ok, 429 and the 5xx rows are busy, and the other 4xx rows are refused.
// The status alone picks the group; the body only supplies the words after it.
TEST(PostBugReport, SortsEveryAnswerIntoItsOutcomeText) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // On success a url wins even when it is empty, so {"url":"","issue":"KM-7"} gives "ok: ".
  // Without one, an issue starting with dry_run gives the stored text, then a number gives "issue
  // N", and otherwise it is just "received". In the array form the third item is the number and
  // the fourth the url. A message replaces the standard failure text even when empty, but one of
  // the wrong type, such as 5, makes the whole body unreadable and the standard text returns.
  const std::vector<Case> cases = {
      {200, R"({"ok":true,"url":"https://tracker.test/7","issue":"dry_run-1","number":7})",
       "ok: https://tracker.test/7"},
      {201, R"({"url":"","issue":"KM-7"})", "ok: "},
      {200, R"({"issue":"dry_run_2024"})", "ok: stored until the tracker is set up"},
      {200, R"({"issue":"dry"})", "ok: received"},
      {200, R"({"number":12})", "ok: issue 12"},
      {200, R"({"number":"12"})", "ok: issue 12"},
      {200, R"({"number":null})", "ok: received"},
      {200, R"({"number":true})", "ok: issue true"},
      {200, R"({"number":[1]})", "ok: issue [1]"},
      {200, R"( [true, "KM-3", 3] )", "ok: issue 3"},  // the short array form
      {200, R"([true, null, null, "https://tracker.test/a"])", "ok: https://tracker.test/a"},
      {200, R"([true,"a",1,"u","m","extra"])", "ok: received"},                     // more than five: unreadable
      {200, R"({"ok":"yes","url":"https://tracker.test/x"})", "ok: received"},      // a wrong type spoils it all
      {200, R"({"url":"https://a.test","url":"https://b.test"})", "ok: received"},  // a repeated key too
      {200, R"({"number":5} x)", "ok: received"},                                   // and trailing data
      {200, "thanks!", "ok: received"},
      {200, "", "ok: received"},
      {200, R"({"ok":null,"number":4})", "ok: received"},
      {503, R"({"message":"The tracker is down for maintenance."})", "busy: The tracker is down for maintenance."},
      {503, "<html>down</html>", "busy: the bug service is busy (HTTP 503 Service Unavailable); it stays queued"},
      {429, "", "busy: the bug service is busy (HTTP 429 Too Many Requests); it stays queued"},
      {429, R"({"message":"Slow down."})", "busy: Slow down."},
      {500, R"({"message":""})", "busy: "},
      {599, "", "busy: the bug service is busy (HTTP 599 <unknown status code>); it stays queued"},
      {404, "", "refused: refused (HTTP 404 Not Found)"},
      {404, R"({"message":"No such project."})", "refused: No such project."},
      {400, R"({"message":""})", "refused: "},
      {400, R"({"message":5})", "refused: refused (HTTP 400 Bad Request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // A new service for each row, so the count of posts below belongs to this row alone.
    FakeBugService service({BugServiceAnswer{c.status, c.body}});
    ReportTestState fixture;
    fixture.use_bug_service(service.url());
    EXPECT_EQ(outcome_of(post_bug_report(fixture.state, "abcdefgh", json{{"id", "abcdefgh"}})), c.expected);
    EXPECT_EQ(service.posts().size(), 1u);  // one attempt, whatever the answer
  }
}

TEST(PostBugReport, NothingListeningOrNoAddressIsBusy) {
  ReportTestState fixture;
  // A refused connection ends as busy, not refused: the service gave no verdict on the report.
  fixture.use_bug_service(std::string(km::testing::kNobodyListens));
  EXPECT_EQ(outcome_of(post_bug_report(fixture.state, "abcdefgh", json::object())),
            "busy: could not reach the bug service (error sending request: connection refused)");
  // The variable takes the place of the address used above. "bugs" has no scheme, so the post
  // fails before a connection is tried, and this too counts as busy.
  ScopedEnv env("KELVORS_MODS_BUG_API", "bugs");
  EXPECT_EQ(outcome_of(post_bug_report(fixture.state, "abcdefgh", json::object())),
            "busy: could not reach the bug service (builder error: unsupported URL scheme (only http and https))");
}

TEST(PostBugReport, SendsTheHeadersAndTheSortedBodyWithIdAndSchemaAddedOnlyWhenMissing) {
  FakeBugService service;
  ReportTestState fixture;
  fixture.use_bug_service(service.url());

  // The keys go in out of order, in the nested client object as well, to show that the body comes
  // out sorted at both levels.
  json built = json::object();
  built["text"] = "It broke";
  built["at"] = 5;
  built["id"] = "abcdefgh";
  built["client"] = json{{"os", "x"}, {"app_version", "1"}};
  ASSERT_TRUE(std::holds_alternative<ApiResponse>(post_bug_report(fixture.state, "abcdefgh", built)));
  // The body's own report_id and schema must survive: own-id-1 stays although the id argument is
  // abcdefgh, and schema stays 2.
  ASSERT_TRUE(std::holds_alternative<ApiResponse>(
      post_bug_report(fixture.state, "abcdefgh", json{{"id", "abcdefgh"}, {"report_id", "own-id-1"}, {"schema", 2}})));
  // A key that is present counts as given whatever its value, so null and "one" are sent
  // unchanged. No id key is added to the body either.
  ASSERT_TRUE(std::holds_alternative<ApiResponse>(
      post_bug_report(fixture.state, "abcdefgh", json{{"schema", "one"}, {"report_id", nullptr}})));

  const auto posts = service.posts();
  // Stops the test here if a post is missing, since the lines below index all three.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(
      posts[0].body,
      R"({"at":5,"client":{"app_version":"1","os":"x"},"id":"abcdefgh","report_id":"abcdefgh","schema":1,"text":"It broke"})");
  EXPECT_EQ(posts[1].body, R"({"id":"abcdefgh","report_id":"own-id-1","schema":2})");
  EXPECT_EQ(posts[2].body, R"({"report_id":null,"schema":"one"})");
  for (const auto& post : posts) {
    EXPECT_EQ(post.header("X-Kelvors-Client"), "mods-app");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("User-Agent"), "KelvorsMods/0.1.23");
    EXPECT_EQ(post.header("Expect"), "<none>");
    EXPECT_EQ(post.header("Cache-Control"), "<none>");
  }
}

TEST(PostBugReport, LargeBodiesGoOutWithoutWaitingForAContinue) {
  FakeBugService service;
  ReportTestState fixture;
  fixture.use_bug_service(service.url());
  // libcurl adds Expect: 100-continue to large HTTP/1.1 posts by itself and then holds the body
  // back for a go-ahead or a timeout. Two mebibytes is large enough to bring that out if the
  // client did not turn it off.
  const std::string big(2 * 1024 * 1024, 'a');
  ASSERT_TRUE(std::holds_alternative<ApiResponse>(post_bug_report(fixture.state, "abcdefgh", json{{"data", big}})));
  ASSERT_EQ(service.posts().size(), 1u);
  EXPECT_EQ(service.posts()[0].header("Expect"), "<none>");
  // Compares the whole text, so a body that arrived shortened would fail as well.
  EXPECT_EQ(service.posts()[0].json().at("data"), big);
}

// Answers one connection with a head promising a longer body than it sends, then closes.
class CutShortServer {
 public:
  explicit CutShortServer(std::string head) : head_(std::move(head)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // reads it back below. The socket is listening before the constructor returns, so a client can
    // connect straight away.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, once the listener and the answer the thread uses through this are set. It
    // accepts one connection only.
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      // A negative result is also how the thread ends when the destructor shuts the listener down
      // before a client came.
      if (connection < 0) return;
      // The first closing brace is taken as the end of the body, which holds for the flat objects
      // posted here but would come too early with a nested one. Reading everything first matters
      // because closing a socket with unread input can reset the connection and lose the answer.
      std::string request;
      char buffer[4096];
      // Read the request head and its body (both small), then answer.
      while (request.find("\r\n\r\n") == std::string::npos || request.find('}') == std::string::npos) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      (void)!::write(connection, head_.data(), head_.size());
      ::close(connection);
    });
  }
  // The shutdown wakes a thread still waiting in accept, without which join would hang. The
  // listener is closed only after the join, so its number cannot be reused while the thread may
  // still use it.
  ~CutShortServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/bug"; }

 private:
  std::string head_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(PostBugReport, ABodyCutShortLeavesTheStatusToDecide) {
  // Each head promises 100 bytes and far fewer follow. The first body is complete JSON with a url,
  // yet the outcome is just "received": nothing from a shortened body is used, not even a part
  // that parses.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"url\":\"https://tracker.test/1\"}", "ok: received"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n{\"message\":\"x\"}",
       "busy: the bug service is busy (HTTP 503 Service Unavailable); it stays queued"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{", "refused: refused (HTTP 404 Not Found)"},
  };
  for (const auto& [head, expected] : cases) {
    CutShortServer server(head);
    ReportTestState fixture;
    fixture.use_bug_service(server.url());
    EXPECT_EQ(outcome_of(post_bug_report(fixture.state, "abcdefgh", json{{"id", "abcdefgh"}})), expected) << head;
  }
}

TEST(PostBugReport, ARedirectIsRefusedWithItsStatusAndNeverFollowed) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A redirect counts as refused, not busy, and as with other refusals a message in the body
  // replaces the standard text.
  const std::vector<Case> cases = {
      {302, "", "refused: refused (HTTP 302 Found)"},
      {301, "", "refused: refused (HTTP 301 Moved Permanently)"},
      {303, "", "refused: refused (HTTP 303 See Other)"},
      {307, "", "refused: refused (HTTP 307 Temporary Redirect)"},
      {308, "", "refused: refused (HTTP 308 Permanent Redirect)"},
      {302, R"({"message":"Moved to the new service."})", "refused: Moved to the new service."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Where the redirect leads, the fake service would accept anything as a filed report.
    FakeBugService service({BugServiceAnswer{c.status, c.body, "application/json", "/api/bug/moved"}});
    ReportTestState fixture;
    fixture.use_bug_service(service.url());
    EXPECT_EQ(outcome_of(post_bug_report(fixture.state, "abcdefgh", json{{"id", "abcdefgh"}})), c.expected);
    EXPECT_EQ(service.posts().size(), 1u);
    // Together with the single post above, this shows that the target in the redirect got no
    // request.
    EXPECT_EQ(service.elsewhere(), std::vector<std::string>{});
  }
}

// A bug service that keeps the connection of its first request open after answering it (HTTP/1.1
// keep-alive) and closes the connection of its second request after reading it, without an
// answer: what a service does that drops an idle connection just as the client reuses it. Any
// later request is answered like the first. It records the client port and body of each request.
class ClosingBugService {
 public:
  // The client port tells connections apart: two requests on one connection carry the same port.
  struct Seen {
    int client_port;
    std::string body;
  };

  ClosingBugService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener_, 8);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Each connection gets a worker of its own, because the first one stays open after its answer
    // and would otherwise keep the second client from being accepted.
    acceptor_ = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int connection = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
        if (connection < 0) return;
        // One lock covers both lists, so a connection is not recorded without its worker. The new
        // worker may have to wait for this lock before it can record a request.
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        // The port is copied into the lambda because peer lives only for this pass of the loop.
        workers_.emplace_back([this, connection, port = ntohs(peer.sin_port)] { serve(connection, port); });
      }
    });
  }
  // The order matters. Joining the acceptor first means no connection or worker can be added
  // later. Shutting the connections down then wakes workers blocked in recv, and the descriptors
  // are closed only after all the workers have ended, so that no number is reused under one of
  // them.
  ~ClosingBugService() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (int connection : connections_) ::shutdown(connection, SHUT_RDWR);
      // The workers are moved out so they can be joined without the lock: serve takes the same
      // mutex, and joining while holding it could wait for ever.
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
    for (int connection : connections_) ::close(connection);
    ::close(listener_);
  }
  // The threads hold a pointer to this object, so it must stay the only one that owns them and
  // their sockets.
  ClosingBugService(const ClosingBugService&) = delete;
  ClosingBugService& operator=(const ClosingBugService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/bug"; }
  // Returns a copy made under the lock, since workers may still be adding to the list.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // One connection: request after request until the script closes it or the client goes.
  void serve(int connection, int client_port) {
    // Kept across requests, because one recv may bring bytes of the next request along with the
    // current one.
    std::string buffer;
    for (;;) {
      std::string body;
      if (!read_request(connection, buffer, body)) return;
      size_t number = 0;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(Seen{client_port, body});
        // Counts the requests of the whole service, not of this connection, so the second report
        // is number 2 even when it arrives on a new connection.
        number = seen_.size();
      }
      // The request is already recorded at this point, so the test can see that it arrived
      // although it gets no answer. Only shutdown is called; the destructor closes the descriptor.
      if (number == 2) {
        ::shutdown(connection, SHUT_RDWR);  // read whole, never answered
        return;
      }
      // The number comes back in the outcome text, so the first report ends as "issue 1".
      const std::string answer = R"({"ok":true,"number":)" + std::to_string(number) + "}";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
          "Content-Length: " +
          std::to_string(answer.size()) + "\r\n\r\n" + answer;
      // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE and by default
      // end the test program. A failed or partial send ends this connection.
      if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  }

  // A request head and its Content-Length body; false when the client closed the connection.
  static bool read_request(int connection, std::string& buffer, std::string& body) {
    // Adds whatever one recv delivers, at most 4096 bytes. It returns false on an error, when the
    // client closes, or after the destructor's shutdown.
    const auto fill = [&] {
      char chunk[4096];
      const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(got));
      return true;
    };
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string head = buffer.substr(0, head_end);
    // Header names may come in any case, so the copy of the head is lowered for the search; the
    // body is left as it came. The cast is needed because tolower is undefined for negative char
    // values.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t field = head.find("content-length:");
    // 15 is the length of "content-length:". stoul skips the space after it and stops at the line
    // end, so "content-length: 42" gives 42. A request without the header is taken to have no
    // body.
    const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 15));
    // The 4 is the blank line after the head. With a head of 120 bytes and a length of 42, reading
    // goes on until 166 bytes are there.
    while (buffer.size() < head_end + 4 + length) {
      if (!fill()) return false;
    }
    body = buffer.substr(head_end + 4, length);
    // Removes this request only; bytes after it stay for the next call.
    buffer.erase(0, head_end + 4 + length);
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards the three lists below while the threads run. The listener and port need no lock, as
  // they are set before the first thread starts.
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

TEST(PostBugReport, AConnectionClosedWithoutAnAnswerIsBusyAndTheReportArrivesOnce) {
  ClosingBugService service;
  ReportTestState fixture;
  fixture.use_bug_service(service.url());

  // The service answers this one normally and leaves its connection open, which sets up the choice
  // between reusing it and opening a new one.
  EXPECT_EQ(outcome_of(post_bug_report(fixture.state, "report-one", json{{"id", "report-one"}})), "ok: issue 1");
  // The service keeps the first connection open: a client that reused it would find it closed
  // without an answer, and libcurl would send the report again on a new one.
  EXPECT_EQ(outcome_of(post_bug_report(fixture.state, "report-two", json{{"id", "report-two"}})),
            "busy: could not reach the bug service (error sending request: the server closed the connection without "
            "answering)");

  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);  // no second attempt of report-two, on this connection or another
  // Neither body was given a report_id here; both take it from the id argument.
  EXPECT_EQ(json::parse(seen[0].body).at("report_id"), "report-one");
  EXPECT_EQ(json::parse(seen[1].body).at("report_id"), "report-two");
  EXPECT_NE(seen[0].client_port, seen[1].client_port);  // each report on a connection of its own
}

TEST(BugServiceAddress, EnvironmentThenSettingThenBuiltIn) {
  ReportTestState fixture;
  EXPECT_EQ(bug_service_address(fixture.state), "https://bugs.kelvorsmods.com/api/bug");
  // An empty setting counts as no setting, so the built-in address still applies.
  fixture.state.settings.bug_api = "";
  EXPECT_EQ(bug_service_address(fixture.state), "https://bugs.kelvorsmods.com/api/bug");
  fixture.state.settings.bug_api = "https://setting.test/api/bug";
  EXPECT_EQ(bug_service_address(fixture.state), "https://setting.test/api/bug");
  {
    // An empty variable is passed over in the same way and the setting is used. Each inner block
    // limits its variable to the check inside it.
    ScopedEnv env("KELVORS_MODS_BUG_API", "");
    EXPECT_EQ(bug_service_address(fixture.state), "https://setting.test/api/bug");
  }
  {
    // These two bytes are not valid UTF-8, and such a value is treated as if the variable were not
    // set.
    ScopedEnv env("KELVORS_MODS_BUG_API", "\xff\xfe");
    EXPECT_EQ(bug_service_address(fixture.state), "https://setting.test/api/bug");
  }
  // The leading space shows that a usable value is not trimmed.
  ScopedEnv env("KELVORS_MODS_BUG_API", " http://env.test/api/bug");
  EXPECT_EQ(bug_service_address(fixture.state), " http://env.test/api/bug");  // used as it is
}

}  // namespace
}  // namespace km
