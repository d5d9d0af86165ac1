/*
 * Checks how named commands with JSON arguments are routed, decoded and answered, against a test
 * state in a temporary folder and an executor that holds tasks until told to run them. Tests that
 * look at results go through call(), which dispatches, drains the queue and hands back the reply,
 * or through error_of(), which flattens that outcome into one string. Tests about timing, unknown
 * names or refusals call dispatch_command directly with their own callbacks and counters. Settings
 * are checked both in memory and in settings.json under the temporary folder.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "app/program_state.h"
#include "catalog/catalog_url.h"
#include "core/app_state.h"
#include "core/core_texts.h"
#include "core/files.h"
#include "core/settings.h"
#include "game/game_commands.h"
#include "support/command_value_tree.h"
#include "support/recording_executor.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"

namespace km {
namespace {

using km::testing::command_value_tree;
using km::testing::RecordingExecutor;
using km::testing::ScopedEnv;
using km::testing::TempDir;

// GoogleTest builds a new fixture for each test, so the folder, the settings and the executor's
// counters start fresh per test but build up across the loops inside one.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // Commands that fetch find nothing listening: a refused connection answers at once.
    testing::set_up_test_state(state_, tmp_.path(), {.http = true});
    // Set after the test state is prepared and before a test dispatches, so a command that starts
    // a task queues it in this recorder, where it waits for run_queued().
    state_.executor = executor_;
  }

  // Dispatches, runs any task it started, and gives the one reply (none when not handled).
  std::optional<Result<ordered_json>> call(std::string_view name, json args) {
    // Empty means the callback never ran. That differs from a Result holding an error, which is a
    // reply.
    std::optional<Result<ordered_json>> reply;
    int replies = 0;
    // The callback captures these locals by reference, so it must not outlive this function:
    // run_queued() below has to finish the task before call() returns.
    const bool handled = dispatch_command(program_, name, std::move(args), [&](Result<CommandValue> r) {
      reply = command_value_tree(std::move(r));
      ++replies;
    });
    executor_->run_queued();
    // Handled and answered must agree: a known name that never replies fails here, and so does an
    // unknown name that gets a reply.
    EXPECT_EQ(handled, reply.has_value()) << name;
    // A second reply would silently overwrite the first in `reply`; only the counter shows it.
    EXPECT_LE(replies, 1) << name;
    return reply;
  }

  // The bracketed forms keep the other outcomes apart from error texts, so a failed comparison
  // shows what came instead. Success is usable too: the send_bugs check expects a string starting
  // with "<ok: ".
  std::string error_of(std::string_view name, json args) {
    auto reply = call(name, std::move(args));
    if (!reply) return "<not handled>";
    if (reply->ok()) return "<ok: " + reply->value().dump() + ">";
    return reply->error();
  }

  TempDir tmp_;
  ProgramState program_;
  // Declaration order matters: this reference binds to a member of program_, so program_ has to be
  // declared above it.
  AppState& state_ = program_.core;
  // Shared with state_.executor, so the tests read the counters of the same object the commands
  // use.
  std::shared_ptr<RecordingExecutor> executor_ = std::make_shared<RecordingExecutor>();
};

// Arguments that satisfy every command's table at once (keys a command does not take are ignored).
json all_arguments() {
  // The values only have to decode. Null stands for an optional argument left unset (`force`,
  // `appUpdate`), and the empty arrays satisfy a sequence key without giving it elements to check.
  return json{{"on", false},
              {"id", "mod"},
              {"path", "/games"},
              {"force", nullptr},
              {"folder", "Extra"},
              {"enabled", true},
              {"text", "t"},
              {"test", true},
              {"target", "app"},
              {"includeErrors", false},
              {"screenshots", json::array()},
              {"pending", json::array()},
              {"offered", "0.2.0"},
              {"folders", json::array({"Old"})},
              {"appUpdate", nullptr}};
}

// Only the number and timing of replies count here. The callbacks drop the Result, so a command
// that answers with an error still passes as handled.
TEST_F(DispatcherTest, HandlesAllTwentyNineCommandsWhereTheyRun) {
  const std::vector<std::string> main_thread = {"set_beta",           "set_notify_updates", "game_info",
                                                "set_game_dir",       "find_leftovers",     "remove_leftovers",
                                                "set_auto_send_bugs", "dismiss_crash"};
  const std::vector<std::string> tasks = {
      "load_catalog",      "install_mod",     "uninstall_mod",  "rollback_mod",        "set_optional",
      "companion_status",  "companion_start", "companion_stop", "companion_set_brain", "open_companion_page",
      "bug_status",        "send_bugs",       "report_targets", "report_problem",      "report_crash",
      "diagnostics",       "update_alerts",   "whats_new",      "app_whats_new",       "app_update_check",
      "app_update_install"};
  // 8 main-thread names and 21 task names make 29. Dropping a name from a list by accident fails
  // here, and adding a command means changing this total too.
  ASSERT_EQ(main_thread.size() + tasks.size(), 29u);
  // Both addresses point at the local machine, so the fetching commands in the loops below need no
  // network and do not reach a real service.
  state_.settings.catalog_url = "http://127.0.0.1:9/catalog.json";
  state_.settings.app_update_base = "http://127.0.0.1:9/app/";

  for (const auto& name : main_thread) {
    SCOPED_TRACE(name);
    int replies = 0;
    // The counter keeps growing over the loop, so each command is compared with the value just
    // before its own dispatch.
    const int tasks_before = executor_->spawned_tasks();
    EXPECT_TRUE(dispatch_command(program_, name, all_arguments(), [&](Result<CommandValue>) { ++replies; }));
    EXPECT_EQ(replies, 1);  // replied before dispatch returned, on this thread
    EXPECT_EQ(executor_->spawned_tasks(), tasks_before);
  }
  for (const auto& name : tasks) {
    SCOPED_TRACE(name);
    int replies = 0;
    const int tasks_before = executor_->spawned_tasks();
    // Taken before the dispatch, so the later check covers the whole trip: a post made already at
    // dispatch, or a second one after the task, would break the expected +1.
    const int posts_before = executor_->main_posts();
    EXPECT_TRUE(dispatch_command(program_, name, all_arguments(), [&](Result<CommandValue>) { ++replies; }));
    EXPECT_EQ(replies, 0);  // started, not run
    EXPECT_EQ(executor_->spawned_tasks(), tasks_before + 1);
    executor_->run_queued();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(executor_->main_posts(), posts_before + 1);  // the reply went through the main thread
  }
}

TEST_F(DispatcherTest, OtherNamesAreNotHandled) {
  // Near misses of real names: other letter case, a space at either end, a letter too few or too
  // many, a trailing newline, a hyphen for an underscore. A lookup that trimmed, folded case or
  // compared only a prefix would let one through, such as "set_betaa" for "set_beta".
  for (const char* name : {"Set_beta", "set_beta ", " set_beta", "SET_BETA", "set_bet", "set_betaa", "", "nope",
                           "abcdefghijklmnopq", "companion_set_brains", "game_info\n", "load-catalog"}) {
    SCOPED_TRACE(name);
    bool replied = false;
    EXPECT_FALSE(dispatch_command(program_, name, json::object(), [&](Result<CommandValue>) { replied = true; }));
    // Draining the queue gives a reply that was wrongly queued the chance to show up before the
    // check.
    executor_->run_queued();
    EXPECT_FALSE(replied);
  }
  // Counts over the whole loop: an unknown name has to be turned away before a task is spawned for
  // it.
  EXPECT_EQ(executor_->spawned_tasks(), 0);
  // dispatch_command only returns false for an unknown name. The text for the caller is made
  // separately and quotes the name as given, capital letter included.
  EXPECT_EQ(shell_not_found_text("Set_beta"), "command Set_beta not found");
}

// Whole messages are compared, so their wording is fixed: the key, the command, then the cause.
// The cause shows the offending value in a notation of its type, such as integer `1` or string
// "true".
TEST_F(DispatcherTest, RejectsMissingAndMistypedArgumentsNamingKeyAndCommand) {
  struct Case {
    const char* command;
    json args;
    const char* expected;
  };
  // The first failing key wins, in the command's own order: set_optional given only a bad `on`
  // reports the missing `id`. Key names are case-sensitive, so `On` leaves `on` missing, and null
  // for a required key is a type error, not a missing key. A fault inside an element is still
  // filed under the outer key: a pending entry without `version` is reported for `pending`, and
  // the bare element 5 as not being a struct.
  const std::vector<Case> cases = {
      {"set_beta", json::object(),
       "invalid args `on` for command `set_beta`: command set_beta missing required key on"},
      {"set_beta",
       {{"on", nullptr}},
       "invalid args `on` for command `set_beta`: invalid type: null, expected a boolean"},
      {"set_beta",
       {{"on", "true"}},
       "invalid args `on` for command `set_beta`: invalid type: string \"true\", expected a boolean"},
      {"set_beta",
       {{"On", true}},
       "invalid args `on` for command `set_beta`: command set_beta missing required key on"},
      {"set_notify_updates",
       {{"on", 1}},
       "invalid args `on` for command `set_notify_updates`: invalid type: integer `1`, expected a boolean"},
      {"set_auto_send_bugs",
       {{"on", json::array()}},
       "invalid args `on` for command `set_auto_send_bugs`: invalid type: sequence, expected a boolean"},
      {"set_game_dir",
       {{"force", true}},
       "invalid args `path` for command `set_game_dir`: command set_game_dir missing required key path"},
      {"set_game_dir",
       {{"path", nullptr}},
       "invalid args `path` for command `set_game_dir`: invalid type: null, expected a string"},
      {"set_game_dir",
       {{"path", "/g"}, {"force", "yes"}},
       "invalid args `force` for command `set_game_dir`: invalid type: string \"yes\", expected a boolean"},
      {"set_optional",
       {{"on", "x"}},
       "invalid args `id` for command `set_optional`: command set_optional missing required key id"},
      {"set_optional",
       {{"id", "m"}, {"folder", 5}, {"on", true}},
       "invalid args `folder` for command `set_optional`: invalid type: integer `5`, expected a string"},
      {"remove_leftovers",
       {{"folders", "Old"}},
       "invalid args `folders` for command `remove_leftovers`: invalid type: string \"Old\", expected a sequence"},
      {"remove_leftovers",
       {{"folders", json::array({"Old", 1})}},
       "invalid args `folders` for command `remove_leftovers`: invalid type: integer `1`, expected a string"},
      {"install_mod",
       {{"id", 7}},
       "invalid args `id` for command `install_mod`: invalid type: integer `7`, expected a string"},
      {"send_bugs",
       {{"id", 5}},
       "invalid args `id` for command `send_bugs`: invalid type: integer `5`, expected a string"},
      {"diagnostics",
       {{"appUpdate", false}},
       "invalid args `appUpdate` for command `diagnostics`: invalid type: boolean `false`, expected a string"},
      {"companion_set_brain",
       {{"id", "m"}, {"enabled", "true"}},
       "invalid args `enabled` for command `companion_set_brain`: invalid type: string \"true\", expected a boolean"},
      {"report_problem",
       {{"target", "a"}, {"text", "b"}, {"test", true}, {"includeErrors", true}},
       "invalid args `screenshots` for command `report_problem`: command report_problem missing required key "
       "screenshots"},
      {"report_crash",
       {{"test", false}},
       "invalid args `text` for command `report_crash`: command report_crash missing required key text"},
      {"update_alerts", json::object(),
       "invalid args `pending` for command `update_alerts`: command update_alerts missing required key pending"},
      {"update_alerts",
       {{"pending", json::array({{{"id", "a"}, {"name", "A"}}})}},
       "invalid args `pending` for command `update_alerts`: missing field `version`"},
      {"update_alerts",
       {{"pending", json::array({{{"id", "a"}, {"name", "A"}, {"version", 2}}})}},
       "invalid args `pending` for command `update_alerts`: invalid type: integer `2`, expected a string"},
      {"update_alerts",
       {{"pending", json::array({5})}},
       "invalid args `pending` for command `update_alerts`: invalid type: integer `5`, expected struct Pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // error_of drains the queue, so refusals of task commands such as install_mod are collected
    // the same way as those of set_beta.
    EXPECT_EQ(error_of(c.command, c.args), c.expected);
  }
  // None of the rejected settings calls wrote anything.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "settings.json"));
  // The defaults are also intact in memory, so nothing was applied before decoding failed, even
  // where one key was good, as with path "/g" beside a bad `force`.
  EXPECT_EQ(settings_snapshot(state_), Settings{});
}

// The dispatcher's own refusal of a page's call (arguments its table does not take) is told to the
// caller, on main-thread commands and tasks alike, before the reply; a command that runs and
// answers with an error of its own, or with a value, is not a refusal.
TEST_F(DispatcherTest, TellsItsOwnRefusalApartFromACommandsAnswer) {
  struct Case {
    const char* command;
    json args;
    bool refused;
  };
  // install_mod is listed twice on purpose. Both calls end in an error reply, but the id 7 fails
  // while decoding and the id "no-such-mod" decodes and fails later, so an error alone does not
  // make a refusal.
  const std::vector<Case> cases = {
      {"set_beta", json::object(), true},
      {"set_beta", {{"on", "true"}}, true},
      {"install_mod", {{"id", 7}}, true},
      {"update_alerts", {{"pending", json::array({5})}}, true},
      {"set_beta", {{"on", true}}, false},
      // Runs, and answers with its own error: no such mod in a catalog that cannot be fetched.
      {"install_mod", {{"id", "no-such-mod"}}, false},
      {"game_info", json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    int refusals = 0;
    // Records the order, not just the count: the reply callback sees refusals == 1 only if the
    // refusal callback ran before it. A reply that came first would leave this false.
    bool replied_after_refusal = false;
    const bool handled = dispatch_command(
        program_, c.command, c.args, [&](Result<CommandValue>) { replied_after_refusal = refusals == 1; },
        [&] { ++refusals; });
    // A task's reply arrives only once the queue is run, so the checks have to come after this.
    executor_->run_queued();
    EXPECT_TRUE(handled);
    EXPECT_EQ(refusals, c.refused ? 1 : 0);
    if (c.refused) {
      EXPECT_TRUE(replied_after_refusal);
    }
  }
}

TEST_F(DispatcherTest, OptionalArgumentsAcceptNullAndAMissingKey) {
  // Decoding passes, so the call reaches the command itself.
  for (const json& args : {json::object(), json{{"id", nullptr}}, json{{"id", "mod"}}}) {
    // No game folder is set: an empty send (or, where the game check cannot tell, its refusal).
    const std::string reply = error_of("send_bugs", args);
    // Success is compared in error_of's "<ok: ...>" form, which lets one string hold either
    // outcome.
    EXPECT_TRUE(reply == R"(<ok: {"sent":0,"issues":[],"errors":[]}>)" ||
                reply == "Close the game first: it rewrites its saved files when it quits.")
        << args.dump() << " " << reply;
  }
  for (const json& args : {json::object(), json{{"appUpdate", nullptr}}}) {
    auto reply = call("diagnostics", args);
    ASSERT_TRUE(reply && reply->ok()) << args.dump();
    // The missing section shows that null was decoded as no value and not as some text to report.
    EXPECT_EQ(reply->value().get<std::string>().find("App update check"), std::string::npos) << args.dump();
  }
  // The answer is the same for `force` missing, null and true: forcing does not skip the test that
  // the path looks like a game folder.
  for (const json& args :
       {json{{"path", "/g"}}, json{{"path", "/g"}, {"force", nullptr}}, json{{"path", "/g"}, {"force", true}}}) {
    EXPECT_EQ(error_of("set_game_dir", args),
              "/g does not look like a World of Warcraft folder. Pick the World of Warcraft folder or the "
              "_classic_beta_ folder inside it.")
        << args.dump();
  }
  // A key the command does not take is dropped: the install runs its check (and stops at the
  // plain-http address, without a network).
  state_.settings.app_update_base = "http://127.0.0.1:9/app/";
  EXPECT_EQ(error_of("app_update_install", {{"extra", 1}}),
            "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST_F(DispatcherTest, SettingsSwitchesSaveAndReplyTheNewValue) {
  struct Case {
    const char* command;
    // A pointer to member lets one loop set and compare the field that belongs to each command.
    bool Settings::*field;
  };
  for (const Case& c : {Case{"set_beta", &Settings::beta}, Case{"set_notify_updates", &Settings::notify_updates},
                        Case{"set_auto_send_bugs", &Settings::auto_send_bugs}}) {
    // Whatever a field's default is, at least one of the two rounds has to change it, so a command
    // that merely echoes its argument cannot pass.
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(c.command) + (on ? " on" : " off"));
      // Earlier rounds leave their changes behind, so the expectation starts from the current
      // settings with one field altered. The full comparison then also shows that the other fields
      // were left alone.
      Settings expected = settings_snapshot(state_);
      expected.*c.field = on;
      auto reply = call(c.command, {{"on", on}});
      ASSERT_TRUE(reply && reply->ok());
      EXPECT_EQ(reply->value(), json(on));
      EXPECT_EQ(settings_snapshot(state_), expected);
      EXPECT_EQ(read_file_bytes(tmp_.path() / "settings.json").value(), settings_to_json(expected));
    }
  }
}

// A new value may appear in memory only once it is on disk; otherwise the running program and its
// next start would disagree.
TEST_F(DispatcherTest, AFailedSaveKeepsTheOldValue) {
  std::filesystem::create_directories(tmp_.path() / "settings.json");  // a folder: the save fails
  for (const char* command : {"set_beta", "set_notify_updates", "set_auto_send_bugs"}) {
    SCOPED_TRACE(command);
    // 21 is EISDIR on Linux. This system error reaches the caller as it is, unlike the refused
    // write in the next test, which is reworded.
    EXPECT_EQ(error_of(command, {{"on", !settings_snapshot(state_).notify_updates}}), "Is a directory (os error 21)");
    EXPECT_EQ(settings_snapshot(state_), Settings{});
  }
}

// A write refused in the app's own folders (their mode changed since the start) is answered with
// the folder, what is wrong with it and how to mend it: the page would take the bare system error
// for one in the game's AddOns folder.
TEST_F(DispatcherTest, AWriteRefusedInTheAppsFolderNamesTheFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder: run as an unprivileged user";
  const std::filesystem::path game = tmp_.path() / "World of Warcraft/_classic_beta_";
  // Made while the temporary folder can still be written. The game's usual layout gets
  // set_game_dir past its folder check, so that its failure comes from saving the settings.
  std::filesystem::create_directories(game / "Interface/AddOns");
  ::chmod(tmp_.path().c_str(), 0555);
  // Mode 0555 grants reading and searching but no writing, so no file can be created or replaced
  // in the folder. The message quotes the mode and puts the path in single quotes for the shell.
  const std::string expected = "The app's folder " + tmp_.path().string() +
                               " is read-only for you (mode 0555). To make it writable, run this in a terminal:\n"
                               "  chmod -R u+rwX '" +
                               tmp_.path().string() + "'\nThen try again.";
  const std::vector<std::pair<const char*, json>> commands = {
      {"set_beta", {{"on", true}}},
      {"set_notify_updates", {{"on", false}}},
      {"set_auto_send_bugs", {{"on", true}}},
      {"set_game_dir", {{"path", game.string()}, {"force", true}}},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    // A failure must not end the test here: the chmod after the loop gives back the write
    // permission that emptying the folder needs.
    EXPECT_EQ(error_of(command, args), expected);
  }
  ::chmod(tmp_.path().c_str(), 0755);
  EXPECT_EQ(settings_snapshot(state_), Settings{});
}

// The game folder code cannot resolve the catalog's address: the table hands game_info the one
// the catalog code resolves, and the reply is otherwise the game code's own.
TEST_F(DispatcherTest, GameInfoNamesTheCatalogAddressInUse) {
  // Compares the whole reply with one built directly from the same state and address, then returns
  // the address for the caller to check. Since ordered_json keeps insertion order, comparing the
  // dumps checks the order of the keys as well.
  const auto catalog_url_in_reply = [&] {
    auto reply = call("game_info", json::object());
    // EXPECT, because GoogleTest's ASSERT macros need a function that returns void and this lambda
    // returns a string.
    EXPECT_TRUE(reply && reply->ok());
    EXPECT_EQ(reply->value().dump(),
              game_info_reply(state_, default_game_search_places(), resolve_catalog_url(state_)).dump());
    return reply->value().at("catalog_url").get<std::string>();
  };
  // A value already set in the environment of the test run would otherwise hide the default
  // address.
  ScopedEnv no_override("KELVORS_MODS_CATALOG", std::nullopt);
  EXPECT_EQ(catalog_url_in_reply(), "https://mods.kelvorsmods.com/catalog.json");
  state_.settings.catalog_url = "http://127.0.0.1:9/catalog.json";
  EXPECT_EQ(catalog_url_in_reply(), "http://127.0.0.1:9/catalog.json");
  // The setting from the step above is still in place, so this shows the precedence: the variable,
  // then the setting, then the built-in address.
  ScopedEnv override_it("KELVORS_MODS_CATALOG", std::string("http://127.0.0.1:1/c.json"));
  EXPECT_EQ(catalog_url_in_reply(), "http://127.0.0.1:1/c.json");
}

TEST_F(DispatcherTest, DismissCrashForgetsTheCrashAndItsFile) {
  // The crash is held twice, in this file and in last_crash. Both are filled in first, so that
  // clearing only one of them fails the test.
  ASSERT_TRUE(write_file(tmp_.path() / "last-crash.txt", "boom").ok());
  state_.last_crash = LastCrash{"panic", "boom"};
  auto reply = call("dismiss_crash", json::object());
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_EQ(reply->value(), json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "last-crash.txt"));
  EXPECT_EQ(state_.last_crash, std::nullopt);

  reply = call("dismiss_crash", json::object());  // nothing left: still null
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_EQ(reply->value(), json(nullptr));
}

}  // namespace
}  // namespace km
