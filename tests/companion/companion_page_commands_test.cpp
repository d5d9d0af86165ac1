/*
 * Drives the companion commands from start to window and compares their replies as the page would
 * read them. Each test offers a catalog entry, calls a command by name or directly with short
 * timings, and then checks the reply together with the manager's child and restart maps.
 * Companions that the app starts are real processes running a fake; those started elsewhere are
 * played by a small local HTTP server or a raw listener. Windows go to a fake shell that logs each
 * call. The manager has to be in place before a start, because replacing it drops what the old one
 * had registered.
 */
#include "companion/companion_commands.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "catalog/catalog.h"
#include "catalog/catalog_fixtures.h"
#include "catalog/catalog_state.h"
#include "companion/companion_state.h"
#include "companion/companion_status.h"
#include "companion/companion_watchdog.h"
#include "companion_fixtures.h"
#include "core/app_state.h"
#include "support/fake_shell.h"
#include "support/test_app_state.h"
#include "support/test_mod_id.h"
#include "support/test_server.h"
#include "support/wait_until.h"

using km::testing::test_mod_id;

namespace km {
namespace {

namespace fs = std::filesystem;

// The whole status expected when no brain answers or the companion is stopped. It is compared as
// one value, so a missing or extra key fails too.
const json kOffBrain =
    json::parse(R"({"mode":"off","state":"off","progress":null,"model":null,"ready":false,"error":null})");
// What the fake companion reports about its brain after a normal start.
const json kFakeBrain =
    json::parse(R"({"mode":"local","state":"ready","progress":null,"model":"m1","ready":false,"error":null})");
const std::string kPythonMissing =
    "Python 3.10 or newer is not installed, so the companion cannot run. Get it from python.org, then come back.";

// Short waits, so a companion that never listens ends the wait quickly.
CompanionCommandTimings quick_timings() {
  // Four rounds of 20 ms give about 80 ms of pauses in all, and a brain request is given up after
  // 300 ms.
  CompanionCommandTimings timings;
  timings.start_wait_rounds = 4;
  timings.start_wait_pause = std::chrono::milliseconds(20);
  timings.brain_request = std::chrono::milliseconds(300);
  return timings;
}

// A reply read back as the page reads it.
Result<json> as_page_reads(Result<ordered_json> reply) {
  if (!reply.ok()) return err(reply.error());
  // Going through text turns the ordered JSON into the plain kind, where the order of keys plays
  // no part in a comparison.
  return json::parse(reply->dump());
}

std::string port_of(const std::string& page) { return page.substr(page.rfind(':') + 1); }

// Shared setting for the command tests: a temporary data folder, a hand-driven clock, a fake shell
// and one Python candidate, all made anew for each test.
class CompanionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_up_test_state(state, root.path() / "data", {.http = true, .shell = &shell});
    use_pythons({"/usr/bin/python3"});
  }
  // This runs even when an ASSERT has left the test early, so a child still registered with the
  // current manager is stopped before the folder is removed.
  void TearDown() override {
    if (companions.manager) stop_all_companions(*companions.manager, state.data_dir);
  }
  // Puts a new manager in place of the old one, along with its children, restart specs and Python
  // cache. Call it before a start, or the running child is no longer known. The clock stays the
  // same.
  void use_pythons(std::vector<std::string> pythons) {
    companions.manager = std::make_shared<CompanionManager>(testing::test_config(clock, std::move(pythons)));
  }
  // The catalog holds one mod per (id, companion); a companion of none gives a mod without one.
  void offer(std::vector<std::pair<std::string, std::optional<Companion>>> mods) {
    std::vector<CatalogEntry> entries;
    for (auto& [id, companion] : mods) {
      CatalogMod mod{.id = test_mod_id(id)};
      Latest release;
      release.version = "2.0";
      release.companion = companion;
      entries.push_back(CatalogEntry{mod, release});
    }
    // The entries are built before the lock is taken, so it covers only the swap. The list is
    // replaced, not added to: a second offer takes away the mods of the first.
    std::lock_guard lock(catalog.entries_mutex);
    catalog.entries = std::move(entries);
  }
  // The short form uses "kfoo", the id under which the fakes below are installed.
  void offer(const Companion& companion) { offer({{"kfoo", companion}}); }

  // The fake in its build form: bin/run in the install folder, on a free port of its own (the
  // fixture passes the page's port to the fake).
  Companion build_companion(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--max-life", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    Companion companion = testing::fake_companion(free_page(), args);
    companion.builds["linux-x86_64"] =
        CompanionBuild{"https://example.invalid/b.zip", std::string(64, 'b'), "bin/run", {}, {}};
    // The suffix marks the installed copy as the build form. With a plain "1.0" it would count as
    // outdated, and the start would try to download the build first.
    testing::install_fake_companion(state.data_dir, "kfoo", "1.0+standalone");
    return companion;
  }
  // The fake in its Python form: `python3 -m fake_companion`.
  Companion python_companion(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--max-life", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    // No suffix here, since this form has no Linux build in its catalog entry.
    testing::install_fake_companion(state.data_dir, "kfoo", "1.0");
    return testing::fake_companion(free_page(), args);
  }

  // A page command's reply, by the command's name, as the page reads it.
  Result<json> command(const std::string& name, const json& args) {
    using Command = Result<ordered_json> (*)(AppState&, CatalogState&, CompanionState&, const json&);
    // The commands share one signature, so a table of plain function pointers is enough to call
    // them by name.
    static const std::map<std::string, Command> commands = {{"companion_start", companion_start_command},
                                                            {"companion_stop", companion_stop_command},
                                                            {"companion_status", companion_status_command},
                                                            {"companion_set_brain", companion_set_brain_command},
                                                            {"open_companion_page", open_companion_page_command}};
    const auto found = commands.find(name);
    // ASSERT cannot be used in a function that returns a value, so the miss is recorded here and
    // the next line returns before the end iterator is used.
    EXPECT_NE(found, commands.end()) << name;
    if (found == commands.end()) return err("no reply");
    return as_page_reads(found->second(state, catalog, companions, args));
  }
  // Tells whether the manager still means to keep this companion running. The lock is needed
  // because some tests run a start on another thread.
  bool restart_registered(const std::string& id = "kfoo") {
    std::lock_guard lock(companions.manager->restart_specs.mutex);
    return companions.manager->restart_specs.value.contains(id);
  }
  // Tells whether the manager holds a process for this id. It is polled while a start runs on
  // another thread, hence the lock.
  bool child_registered(const std::string& id = "kfoo") {
    std::lock_guard lock(companions.manager->children.mutex);
    return companions.manager->children.value.contains(id);
  }
  std::string free_page() { return "http://127.0.0.1:" + std::to_string(testing::unused_port()); }

  // Members are destroyed in reverse order, so the folder goes last, after everything that was set
  // up on its path.
  testing::TempDir root;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  // The state gets this object's address in SetUp, so the shell is declared before it and outlives
  // it.
  testing::FakeShell shell;
  AppState state;
  CatalogState catalog{testing::installed_state_not_read()};
  CompanionState companions;
};

// ---- start and stop ----

TEST_F(CompanionCommands, StartOfTheBuildFormRunsItWithoutAnyPythonLookupAndStopAnswersTheDefaultBrain) {
  use_pythons({});  // no Python at all: a build needs none
  const Companion companion = build_companion();
  offer(companion);

  auto started = command("companion_start", json{{"id", "kfoo"}});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["ours"], true);
  EXPECT_EQ((*started)["page"], companion.page);
  EXPECT_EQ((*started)["needs_python"], false);
  EXPECT_EQ((*started)["python"], nullptr);
  EXPECT_EQ((*started)["brain"], kFakeBrain);
  // An empty cache shows that the start never searched for a Python, not merely that it found
  // none.
  EXPECT_TRUE(companions.manager->python_cache.value.empty());
  EXPECT_TRUE(restart_registered());

  auto stopped = command("companion_stop", json{{"id", "kfoo"}});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_EQ((*stopped)["ours"], false);
  EXPECT_EQ((*stopped)["brain"], kOffBrain);
  // The restart spec has to go along with the child; if it stayed, the companion could be brought
  // back after the user stopped it.
  EXPECT_FALSE(restart_registered());
  EXPECT_FALSE(child_registered());
}

TEST_F(CompanionCommands, StartOfThePythonFormAnswersItsPythonAndItsBrain) {
  const Companion companion = python_companion();
  offer(companion);

  auto started = command("companion_start", json{{"id", "kfoo"}});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["ours"], true);
  EXPECT_EQ((*started)["needs_python"], true);
  // The path is the one candidate from SetUp, so the reply names the Python that the lookup found.
  EXPECT_EQ((*started)["python"]["path"], "/usr/bin/python3");
  EXPECT_EQ((*started)["brain"], kFakeBrain);

  // Started again while it runs: nothing new starts, the status is the same.
  auto again = command("companion_start", json{{"id", "kfoo"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["running"], true);
  EXPECT_EQ((*again)["starting"], false);

  auto stopped = command("companion_stop", json{{"id", "kfoo"}});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ((*stopped)["brain"], kOffBrain);
}

TEST_F(CompanionCommands, ACompanionThatExitsAtOnceIsAnsweredWithItsReasonAndLeftStopped) {
  // The fake prints one line and ends with code 1. The exit code should appear in the error text,
  // and the printed line in the tail kept for the status.
  offer(python_companion({"--print", "bad config", "--exit", "1"}));

  auto started = command("companion_start", json{{"id", "kfoo"}});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "The companion stopped right after starting (exited with code 1). Its last lines are shown under the mod.");
  // Both maps must be empty after the failure. A spec left here would mean a companion that cannot
  // run being started over and over.
  EXPECT_FALSE(restart_registered());
  EXPECT_FALSE(child_registered());
  // The status keeps how it ended, for the lines shown under the mod.
  auto status = command("companion_status", json{{"id", "kfoo"}});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["last_exit"],
            json::parse(R"({"reason":"exited with code 1","clean":false,"tail":["bad config"]})"));
}

TEST_F(CompanionCommands, ACompanionThatNeverListensEndsTheWaitRunning) {
  const Companion companion = python_companion({"--no-listen"});
  offer(companion);

  // The child lives but its page stays silent, so the wait runs through its four short rounds.
  // Running out of rounds is not a failure: the reply is a normal status with the process running.
  auto started = as_page_reads(start_companion(state, catalog, companions, "kfoo", quick_timings()));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["ours"], true);
  EXPECT_EQ((*started)["brain"], kOffBrain);  // asked, but nothing answers
  EXPECT_TRUE(restart_registered());
}

// A Stop while the start still waits for the page ends the start with the stop: no "stopped right
// after starting", and the companion is left stopped.
TEST_F(CompanionCommands, AStopDuringTheStartsWaitEndsTheStartWithoutAFailure) {
  // The fake writes its pid into this file as it starts, which lets the test check the process
  // itself and not only the manager's maps.
  const fs::path record = root.path() / "record.json";
  offer(python_companion({"--no-listen", "--record", record.string()}));
  CompanionCommandTimings waiting = quick_timings();
  // At 10 ms a round this comes to about 1000 s, far longer than the test should take, so the
  // start can end in time only through the stop.
  waiting.start_wait_rounds = 100'000;  // ends only with the stop
  waiting.start_wait_pause = std::chrono::milliseconds(10);
  Result<json> started = err("not run");
  // The thread writes the result and the test reads it only after the join, so it needs no lock.
  std::thread start([&] { started = as_page_reads(start_companion(state, catalog, companions, "kfoo", waiting)); });
  (void)testing::wait_until([&] { return child_registered(); }, std::chrono::seconds(30));
  // A registered child may not have run any of its own code yet. Waiting for the record makes sure
  // that the stop meets a companion that is really up.
  const json seen = testing::wait_for_record(record);
  ASSERT_FALSE(seen.is_null());
  // The stop has to come before the join, which would otherwise sit out the whole wait.
  auto stopped = command("companion_stop", json{{"id", "kfoo"}});
  start.join();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["running"], false);
  EXPECT_FALSE(restart_registered());
  EXPECT_FALSE(child_registered());
  EXPECT_TRUE(testing::process_gone(seen["pid"].get<int>()));
}

// A Stop pressed in the first moments of a start (here: while its Python lookup runs) stops that
// start: the Stop answers the stopped status, the start ends with it too, and nothing runs
// afterwards, not even after the watchdog's round.
TEST_F(CompanionCommands, AStopBeforeTheStartHasStartedAnythingEndsTheStart) {
  // Two promises hold the start at a known point: the lookup fulfils the first when it is entered,
  // then blocks until the test fulfils the second.
  std::promise<void> looking;
  std::promise<void> release;
  // The lookup is stored as a copyable function. A plain future cannot be copied into it, but a
  // shared one can.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> lookups{0};
  CompanionConfig config = testing::test_config(clock);
  config.python.files = [&looking, released, &lookups] {
    // Only the first lookup reports and blocks. A promise can be fulfilled once, so a second
    // report would throw, and the later Start in this test must pass straight through.
    if (lookups++ == 0) {
      looking.set_value();
      released.wait();
    }
    return std::vector<std::string>{"/usr/bin/python3"};
  };
  // Built by hand instead of with use_pythons(), because the lookup itself is what this test
  // controls.
  companions.manager = std::make_shared<CompanionManager>(std::move(config));
  const fs::path record = root.path() / "record.json";
  offer(python_companion({"--record", record.string()}));

  Result<json> started = err("not run");
  std::thread start(
      [&] { started = as_page_reads(start_companion(state, catalog, companions, "kfoo", quick_timings())); });
  // From here the start is inside its lookup and has launched nothing, so the replies below do not
  // depend on timing.
  looking.get_future().wait();
  // While it starts, the status says so (the page shows "Starting..." with its Stop, never Start).
  auto during = command("companion_status", json{{"id", "kfoo"}});
  ASSERT_TRUE(during.ok()) << during.error();
  EXPECT_EQ(std::make_pair((*during)["starting"], (*during)["running"]), std::make_pair(json(true), json(false)));
  // The start is still blocked, so this call has to return without waiting for it. A stop that
  // waited would hang here, as the lookup is released only further down.
  auto stopped = command("companion_stop", json{{"id", "kfoo"}});
  // The stopped start is no start under way any more, though its thread has yet to notice.
  auto after_stop = command("companion_status", json{{"id", "kfoo"}});
  // Released only after both replies are in, which proves that they came while the start's thread
  // was still stuck.
  release.set_value();
  start.join();

  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_EQ((*stopped)["starting"], false);
  ASSERT_TRUE(after_stop.ok()) << after_stop.error();
  EXPECT_EQ((*after_stop)["starting"], false);
  // To the start's caller a stop is no error: it gets the ordinary status of a companion that is
  // not running.
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["running"], false);
  EXPECT_EQ((*started)["starting"], false);
  EXPECT_EQ((*started)["ours"], false);
  EXPECT_FALSE(restart_registered());
  EXPECT_FALSE(child_registered());
  EXPECT_FALSE(fs::exists(companion_pid_path(state.data_dir, "kfoo")));
  // A round is run by hand to show that the stopped start left nothing behind for the watchdog to
  // bring up.
  watchdog_round(*companions.manager, state.data_dir);
  EXPECT_FALSE(child_registered());
  // The fake writes its record as it starts: it never did.
  EXPECT_FALSE(fs::exists(record));

  // The stop ended only that start: the next Start starts it, and a Stop with nothing started is
  // refused again.
  auto again = command("companion_start", json{{"id", "kfoo"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["running"], true);
  EXPECT_EQ((*again)["starting"], false);
  const json seen = testing::wait_for_record(record);
  ASSERT_FALSE(seen.is_null());
  // The pid is read before the stop so that the process can be looked for afterwards.
  const pid_t pid = seen["pid"].get<int>();
  ASSERT_TRUE(command("companion_stop", json{{"id", "kfoo"}}).ok());
  EXPECT_TRUE(testing::wait_gone(pid));
  auto refused = command("companion_stop", json{{"id", "kfoo"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "This app did not start the companion, so it will not stop it. Close it where it was started.");
}

TEST_F(CompanionCommands, APageWhoseHostCannotBeResolvedCountsAsSilent) {
  Companion companion = python_companion({"--no-listen"});
  // Names under ".invalid" are reserved and never resolve. The failed lookup is treated like a
  // page that does not answer, so the start still ends well while the process lives.
  companion.page = "http://no-such-host.invalid:8765";
  offer(companion);
  auto started = as_page_reads(start_companion(state, catalog, companions, "kfoo", quick_timings()));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["running"], true);
}

TEST_F(CompanionCommands, StartWithoutPythonOrBuildStartsNothing) {
  use_pythons({});
  offer(python_companion());
  auto started = command("companion_start", json{{"id", "kfoo"}});
  ASSERT_FALSE(started.ok());
  // The error is the full text for the user, with where to get Python, and it comes before
  // anything is registered.
  EXPECT_EQ(started.error(), kPythonMissing);
  EXPECT_FALSE(restart_registered());
  EXPECT_FALSE(child_registered());
}

TEST_F(CompanionCommands, RefusalsOfStartAndStop) {
  const Companion companion = python_companion();
  // "plain" is a mod without a companion, "kfoo" has one that was never started, and "nope" is in
  // no entry, which gives each refusal its own cause.
  offer({{"kfoo", companion}, {"plain", std::nullopt}});
  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"companion_start", "nope"}, "nope is not in the catalog"},
      {{"companion_start", "plain"}, "plain has no companion"},
      {{"companion_stop", "plain"}, "plain has no companion"},
      {{"companion_stop", "kfoo"},
       "This app did not start the companion, so it will not stop it. Close it where it was started."},
      {{"companion_set_brain", "plain"}, "plain has no companion"},
      {{"open_companion_page", "plain"}, "plain has no companion"},
  };
  for (const auto& [call, text] : cases) {
    SCOPED_TRACE(std::string(call.first) + " " + call.second);
    json args{{"id", call.second}};
    // The switch gets its other argument as well, so the refusal comes from the missing companion
    // and not from an incomplete call.
    if (std::string(call.first) == "companion_set_brain") args["enabled"] = true;
    auto reply = command(call.first, args);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), text);
  }
  // The refused open must not have reached the shell, not even to look for a window.
  EXPECT_TRUE(shell.window_calls().empty());
}

// ---- the brain switch ----

// A companion started outside the app: its page answers "/" with the marker and "/api/brain" as
// the test says. Records every brain request.
class BrainServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The routes use brain_, so it is declared before server_ and is ready when the server is built.
  explicit BrainServer(Handler brain)
      : brain_(std::move(brain)), server_([this](httplib::Server& http) {
          // The title holds the marker by which the app knows a companion. A page without it would
          // be taken for some other program.
          http.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><title>Quorral Companion</title></html>", "text/html");
          });
          http.Post("/api/brain", [this](const httplib::Request& req, httplib::Response& res) {
            {
              // The lock covers only the recording. The test's handler runs outside it, so a slow
              // answer does not block requests().
              std::lock_guard lock(mutex_);
              requests_.push_back(req);
            }
            brain_(req, res);
          });
        }) {}
  std::string page() const { return server_.url(""); }
  // Returns a copy, since the server's threads may add to the list while the test reads it.
  std::vector<httplib::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Handler brain_;
  mutable std::mutex mutex_;
  std::vector<httplib::Request> requests_;
  testing::TestServer server_;  // last: it stops before what its routes use is gone
};

BrainServer::Handler answer(int status, std::string body, std::string type = "application/json") {
  // Captures by value: the handler is called long after this function's arguments are gone.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type.c_str());
  };
}

TEST_F(CompanionCommands, TheBrainSwitchPostsTheHeaderAndBodyAndAnswersTheBrainSentBack) {
  // The reply has only three of the six keys. The expected status below fills in the rest: model
  // and error as null, ready as false.
  BrainServer server(answer(200, R"({"brain": {"mode": "local", "state": "downloading", "progress": 12}})"));
  offer(testing::fake_companion(server.page()));

  auto reply = command("companion_set_brain", json{{"id", "kfoo"}, {"enabled", true}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["running"], true);
  // It runs but was started elsewhere, so the switch works on companions that the app would refuse
  // to stop.
  EXPECT_EQ((*reply)["ours"], false);
  EXPECT_EQ((*reply)["brain"], json::parse(R"({"mode":"local","state":"downloading","progress":12,"model":null,)"
                                           R"("ready":false,"error":null})"));
  // Only POSTs to the brain route are recorded, so requests for the page itself do not count here.
  ASSERT_EQ(server.requests().size(), 1u);
  const httplib::Request request = server.requests()[0];
  EXPECT_EQ(request.get_header_value("x-quorral"), "1");
  EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(request.get_header_value("User-Agent"), "KelvorsMods/0.1.23");
  EXPECT_EQ(request.body, R"({"enabled":true})");

  auto off = command("companion_set_brain", json{{"id", "kfoo"}, {"enabled", false}});
  ASSERT_TRUE(off.ok()) << off.error();
  // Index 1 is the second request. at() throws if it was never sent, where [] would read past the
  // end.
  EXPECT_EQ(server.requests().at(1).body, R"({"enabled":false})");
}

TEST_F(CompanionCommands, TheBrainSwitchFailuresHaveTheirOwnTexts) {
  // Sleeps 1200 ms against a limit of 300 ms, so the request times out well before the answer is
  // written.
  const auto slow = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    res.set_content(R"({"mode":"local"})", "application/json");
  };
  // The cases go from the HTTP status to the body: refused, a code without a known name, not JSON,
  // and JSON without a brain. In the fifth, a null "brain" decides the outcome even though "mode"
  // stands beside it.
  const std::pair<BrainServer::Handler, std::string> cases[] = {
      {answer(403, "forbidden", "text/plain"),
       "The companion could not change Kelvor's brain setting (HTTP 403 Forbidden)."},
      {answer(599, "odd", "text/plain"),
       "The companion could not change Kelvor's brain setting (HTTP 599 <unknown status code>)."},
      {answer(200, "<html>nope</html>", "text/html"),
       "The companion returned an invalid status: Invalid value at line 1 column 1"},
      {answer(200, "{}"), "The companion returned no brain status."},
      {answer(200, R"({"brain": null, "mode": "local"})"), "The companion returned no brain status."},
      {slow, "The companion did not answer: error sending request: operation timed out"},
  };
  for (const auto& [handler, text] : cases) {
    SCOPED_TRACE(text);
    // A new server for each case has its own port and an empty record, so the catalog entry has to
    // be offered again after it.
    BrainServer server(handler);
    offer(testing::fake_companion(server.page()));
    auto reply = set_companion_brain(state, catalog, companions, "kfoo", true, quick_timings());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), text);
    // One request even after a timeout: a switch that failed is not sent again. The slow case
    // counts too, as requests are recorded before the handler runs.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(CompanionCommands, ABrainReplyWhoseBodyBreaksOffIsAnInvalidStatus) {
  // The page's marker is in the head, so the probe counts it as the companion; the body stops short.
  testing::RawListener listener("HTTP/1.0 200 OK\r\nServer: Quorral Companion\r\nContent-Length: 100\r\n\r\n{\"mo");
  offer(testing::fake_companion(listener.page()));
  // The head promises 100 bytes but only four follow, so reading the body fails before any JSON is
  // parsed. The error names the broken read and not a syntax error.
  auto reply = set_companion_brain(state, catalog, companions, "kfoo", false, quick_timings());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "The companion returned an invalid status: error reading response body: the connection closed before the "
            "whole body arrived");
  // The last request is the switch itself, so the probe came first and was passed.
  EXPECT_TRUE(listener.last_request().starts_with("POST /api/brain HTTP/1.1\r\n"));
}

TEST_F(CompanionCommands, SwitchingOffAStoppedCompanionSendsNothingAndStartsNothing) {
  offer(python_companion());
  // A stopped companion has its brain off already, so the call succeeds with the stopped status
  // and does not start a process just to switch it off.
  auto reply = command("companion_set_brain", json{{"id", "kfoo"}, {"enabled", false}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["running"], false);
  EXPECT_EQ((*reply)["brain"], kOffBrain);
  EXPECT_FALSE(child_registered());
}

TEST_F(CompanionCommands, SwitchingOnAStoppedCompanionStartsItFirst) {
  offer(python_companion());
  // Two steps in one call: the companion is started, then the switch is sent to its page. The
  // reply has the brain from the second step, "starting", and not the "ready" that a plain start
  // reports.
  auto reply = command("companion_set_brain", json{{"id", "kfoo"}, {"enabled", true}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["running"], true);
  EXPECT_EQ((*reply)["ours"], true);
  // The fake's own answer to a switch on.
  EXPECT_EQ((*reply)["brain"], json::parse(R"({"mode":"local","state":"starting","progress":null,"model":null,)"
                                           R"("ready":false,"error":null})"));
  EXPECT_TRUE(restart_registered());
}

TEST_F(CompanionCommands, SwitchingOnWhenTheStartFailsAnswersTheStartsText) {
  use_pythons({});
  offer(python_companion());
  auto reply = command("companion_set_brain", json{{"id", "kfoo"}, {"enabled", true}});
  ASSERT_FALSE(reply.ok());
  // The start's own text is passed on unchanged, so the user reads about the missing Python and
  // not about a failed switch.
  EXPECT_EQ(reply.error(), kPythonMissing);
  EXPECT_FALSE(child_registered());
}

TEST_F(CompanionCommands, AnOutdatedCompanionIsUpdatedBeforeItStarts) {
  offer(testing::fake_companion(free_page()));  // never installed: its download is tried first
  auto started = command("companion_start", json{{"id", "kfoo"}});
  ASSERT_FALSE(started.ok());
  // The text begins with the address of the download, which shows that the update was tried before
  // the launch and that its failure ended the start.
  EXPECT_EQ(started.error(),
            "https://example.invalid/c.zip: error sending request: dns error: failed to lookup address information: "
            "Could not resolve host: example.invalid");
  EXPECT_FALSE(child_registered());
}

// ---- the page window ----

TEST(CompanionWindowLabel, KeepsAsciiLettersAndDigitsAndTurnsEveryOtherCharacterIntoOneHyphen) {
  // Characters are counted, not bytes: "é" takes two bytes in UTF-8 and "日本" six, yet they give
  // one hyphen and two. Different ids can share a label, as "my_mod" and "my-mod" do, and an empty
  // id leaves just the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"my_mod", "companion-my-mod"}, {"my-mod", "companion-my-mod"}, {"Kelvor9", "companion-Kelvor9"},
      {"é", "companion--"},           {"a é b", "companion-a---b"},   {"日本", "companion---"},
      {"😀x", "companion--x"},         {"a.b/c", "companion-a-b-c"},   {"", "companion-"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(companion_window_label(id), label) << id;
}

TEST_F(CompanionCommands, TheFirstOpenCreatesTheWindowAndASecondOneLoadsShowsAndFocusesIt) {
  const Companion first = testing::fake_companion(free_page());
  const Companion second = testing::fake_companion(free_page());
  offer({{"my_mod", first}, {"my-mod", second}});

  auto opened = command("open_companion_page", json{{"id", "my_mod"}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The reply has no content: a successful open is a JSON null.
  EXPECT_EQ(*opened, nullptr);
  const auto windows = shell.open_windows();
  ASSERT_EQ(windows.size(), 1u);
  const WebViewWindowSpec& spec = windows.at("companion-my-mod");
  // The catalog page has no slash at its end; the window gets one added.
  EXPECT_EQ(spec.url, first.page + "/");
  EXPECT_EQ(spec.title, "Kelvor's Quorral");
  EXPECT_EQ(std::pair(spec.content_width, spec.content_height), std::pair(980, 720));
  EXPECT_EQ(std::pair(spec.min_content_width, spec.min_content_height), std::pair(720, 520));

  ASSERT_TRUE(open_companion_page(state, catalog, companions, "my_mod").ok());
  // my-mod shares the label: its page is loaded into the same window.
  ASSERT_TRUE(open_companion_page(state, catalog, companions, "my-mod").ok());
  const std::string a = first.page + "/", b = second.page + "/";
  // The whole log is compared, so the order counts too. The first open looks for the window and
  // creates it. The later ones find it, load the page, show the window and then focus it.
  EXPECT_EQ(shell.window_calls(), (std::vector<std::string>{
                                      "find companion-my-mod",
                                      "create companion-my-mod " + a,
                                      "find companion-my-mod",
                                      "load companion-my-mod " + a,
                                      "show companion-my-mod",
                                      "focus companion-my-mod",
                                      "find companion-my-mod",
                                      "load companion-my-mod " + b,
                                      "show companion-my-mod",
                                      "focus companion-my-mod",
                                  }));
  EXPECT_EQ(shell.open_windows().size(), 1u);

  // Closed by the user: the next open makes it anew.
  shell.close_window("companion-my-mod");
  // The label is looked up at each open and not remembered, so a window the user has closed leads
  // to a create and not to a load into nothing.
  ASSERT_TRUE(open_companion_page(state, catalog, companions, "my_mod").ok());
  EXPECT_EQ(shell.window_calls().back(), "create companion-my-mod " + a);
}

TEST_F(CompanionCommands, TheWindowLoadsThePageOnThePortInUse) {
  const Companion companion = python_companion();
  offer(companion);
  // Another program holds the usual port, so the companion moves to the next free one.
  testing::RawListener other("HTTP/1.0 200 OK\r\n\r\n<title>Print server</title>", std::stoi(port_of(companion.page)));
  auto started = as_page_reads(start_companion(state, catalog, companions, "kfoo", quick_timings()));
  ASSERT_TRUE(started.ok()) << started.error();
  // The new address is known only from the start's reply; the catalog still has the old port.
  const std::string moved = (*started)["page"];
  ASSERT_NE(moved, companion.page);
  ASSERT_TRUE(open_companion_page(state, catalog, companions, "kfoo").ok());
  // The open follows the running companion. With the catalog's page, the window would show the
  // other program on the usual port.
  EXPECT_EQ(shell.open_windows().at("companion-kfoo").url, moved + "/");
}

TEST_F(CompanionCommands, OnlyALocalPageIsOpened) {
  // One case for each part of the rule: a host that is not this machine, a scheme other than http
  // even on the loopback address, and a file. The texts show the address with its final slash, as
  // it would have been loaded.
  const std::pair<std::string, std::string> cases[] = {
      {"http://192.168.1.5:8765", "http://192.168.1.5:8765/ is not a local companion page."},
      {"https://127.0.0.1:8765", "https://127.0.0.1:8765/ is not a local companion page."},
      {"file:///etc/passwd", "file:///etc/passwd is not a local companion page."},
  };
  for (const auto& [page, text] : cases) {
    SCOPED_TRACE(page);
    offer(testing::fake_companion(page));
    auto opened = open_companion_page(state, catalog, companions, "kfoo");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), text);
  }
  // The address is checked before the shell is called at all, so a refused page leaves no window
  // behind.
  EXPECT_TRUE(shell.window_calls().empty());
}

TEST_F(CompanionCommands, TheFirstWindowStepThatFailsEndsTheOpen) {
  offer(testing::fake_companion(free_page()));
  // The fake shell fails the named step with this text, and the command hands the text on as it
  // is.
  shell.window_failures["create"] = "could not open the companion window: no display";
  auto opened = open_companion_page(state, catalog, companions, "kfoo");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "could not open the companion window: no display");

  shell.window_failures.clear();
  // This open succeeds and leaves a window, so the next one takes the path of load, show and
  // focus, where the show can fail.
  ASSERT_TRUE(open_companion_page(state, catalog, companions, "kfoo").ok());
  shell.window_failures["show"] = "could not show it";
  auto shown = open_companion_page(state, catalog, companions, "kfoo");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "could not show it");
  EXPECT_EQ(shell.window_calls().back(), "show companion-kfoo");  // no focus after a failed show
}

}  // namespace
}  // namespace km
