// The application's end as the exit tests see it: a program that starts real companions (the fake
// companion, ignoring SIGTERM, with a grandchild in its group), puts one of them in the state a
// scenario names, then ends as the application ends (the exit handling and every child ended by
// end_program, then _Exit).
// The test then checks, by process id, that nothing it started is left.
//
//   km_companion_exit_probe <scenario> <data folder> <work folder> <port a> <port b>
//
// Companion "kfoo" records itself in <work>/a.json, "kbar" in <work>/b.json. Scenarios:
//   stop-under-way   a stop of kfoo (not waited for) is inside its grace when the exit begins;
//   start-under-way  kfoo runs; a start of kbar comes once the exit has begun stopping kfoo;
//   probe-hangs      a Python search runs, its probe <work>/hung-python (which records itself in
//                    <work>/a.json) never ends;
//   game-ps-hangs    the game-running check's lister <work>/hung-ps (recording itself the same
//                    way) never ends;
//   companion-ps-hangs  the companion command-line check's `ps` (<work>/hung-ps) never ends.
// A scenario name ending in "-relaunch" ends with an exec (of /bin/true), as an update's
// relaunch does, in place of _Exit.
// Exit codes: 0 after the exit handling; 3 when the scenario could not be set up (stderr says why).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app_main.h"
#include "app/program_state.h"
#include "companion/companion_files.h"
#include "companion/companion_launch.h"
#include "companion/companion_manager.h"
#include "companion/companion_stop.h"
#include "companion/python_discovery.h"
#include "core/app_state.h"
#include "game/game_running.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "companion exit probe: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

// Waits (bounded) until `ready` holds; the probe fails when it does not.
void wait_for(const std::function<bool()>& ready, const std::string& what) {
  if (!km::testing::wait_until(ready, 30s)) fail("timed out waiting for " + what);
}

bool record_written(const fs::path& record) {
  std::ifstream in(record);
  return static_cast<bool>(in) && in.peek() != std::ifstream::traits_type::eof();
}

km::Companion fake(const std::string& port, const fs::path& record) {
  km::Companion companion;
  companion.version = "1.0";
  companion.url = "https://example.invalid/c.zip";
  companion.sha256 = std::string(64, '0');
  companion.module = "fake_companion";
  companion.page = "http://127.0.0.1:" + port;
  companion.args = {"--port", port, "--record", record.string(), "--ignore-term", "--grandchild", "--max-life", "60"};
  return companion;
}

bool has_child(km::CompanionManager& manager, const std::string& id) {
  std::lock_guard lock(manager.children.mutex);
  return manager.children.value.count(id) > 0;
}

// The end of the application as it ends: the exit handling and every child ended, then _Exit or,
// for a relaunch, an exec.
[[noreturn]] void end_as_the_application(km::ProgramState* program, bool relaunch) {
  km::end_program(program);
  std::fflush(stdout);
  std::fflush(stderr);
  if (relaunch) {
    ::execl("/bin/true", "/bin/true", static_cast<char*>(nullptr));
    fail("could not exec /bin/true");
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) fail("usage: km_companion_exit_probe <scenario> <data> <work> <port a> <port b>");
  std::string scenario = argv[1];
  const bool relaunch = scenario.ends_with("-relaunch");
  if (relaunch) scenario.resize(scenario.size() - std::string("-relaunch").size());
  const fs::path work = argv[3];

  // Like the application's, never destroyed: threads may still use it while the process ends.
  auto* program = new km::ProgramState;
  km::AppState* state = &program->core;
  state->data_dir = argv[2];
  km::CompanionConfig config;
  config.python.variable.clear();
  config.python.files = [] { return std::vector<std::string>{"/usr/bin/python3"}; };
  if (scenario == "probe-hangs") {
    // The only candidate never answers; its limit lies far beyond the exit.
    config.python.files = [work] { return std::vector<std::string>{(work / "hung-python").string()}; };
    config.timings.python_probe_limit = std::chrono::minutes(10);
  }
  // Both `ps` checks get a lister that never answers, with a limit far beyond the exit.
  const fs::path hung_ps = work / "hung-ps";
  config.tools.ps = hung_ps.string();
  config.timings.ps_limit = std::chrono::minutes(10);
  program->companions.manager = std::make_shared<km::CompanionManager>(config);
  km::CompanionManager& manager = *program->companions.manager;

  if (scenario == "probe-hangs") {
    std::thread([&manager] { (void)km::python_for_companion(manager, "3.10", true); }).detach();
    wait_for([&] { return record_written(work / "a.json"); }, "the probe to record itself");
    end_as_the_application(program, relaunch);
  }
  if (scenario == "game-ps-hangs") {
    km::ProcessLister lister;
    lister.program = hung_ps;
    lister.time_limit = std::chrono::minutes(10);
    std::thread([lister] { (void)km::check_game_running(lister); }).detach();
    wait_for([&] { return record_written(work / "a.json"); }, "the lister to record itself");
    end_as_the_application(program, relaunch);
  }
  if (scenario == "companion-ps-hangs") {
    // A pid file naming a live process that is not this one (the test): its command line is asked.
    fs::create_directories(km::companion_pid_path(state->data_dir, "kfoo").parent_path());
    std::ofstream(km::companion_pid_path(state->data_dir, "kfoo")) << ::getppid() << "\n";
    std::thread([&manager, state] {
      (void)km::find_pid_file_companion(manager, state->data_dir, "kfoo", "fake_companion", true);
    }).detach();
    wait_for([&] { return record_written(work / "a.json"); }, "the ps check to record itself");
    end_as_the_application(program, relaunch);
  }

  const km::Companion first = fake(argv[4], work / "a.json");
  const km::Companion second = fake(argv[5], work / "b.json");
  if (km::Status started = km::start_tracked_companion(manager, state->data_dir, "kfoo", first, std::nullopt);
      !started.ok()) {
    fail("start of kfoo: " + started.error());
  }
  wait_for([&] { return record_written(work / "a.json"); }, "kfoo to record itself");

  if (scenario == "stop-under-way") {
    // The page's stop, not waited for; the exit comes while it waits for the companion to quit.
    std::thread([&manager, state] {
      (void)km::stop_companion(manager, state->data_dir, "kfoo", "fake_companion");
    }).detach();
    wait_for([&] { return !has_child(manager, "kfoo"); }, "the stop to take kfoo's child");
  } else if (scenario == "start-under-way") {
    // A start that comes once the exit has begun: kfoo ignores SIGTERM, so the exit is still in
    // kfoo's grace when kbar's start runs.
    std::thread([&manager, state, second] {
      wait_for([&] { return manager.stopping.load(); }, "the exit to begin");
      (void)km::start_tracked_companion(manager, state->data_dir, "kbar", second, std::nullopt);
    }).detach();
  } else {
    fail("unknown scenario " + scenario);
  }

  end_as_the_application(program, relaunch);
}
