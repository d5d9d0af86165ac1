#include <cstdio>
#include <system_error>

#include "addons/operation_record.h"
#include "app/app_main.h"
#include "app/program_state.h"
#include "companion/companion_manager.h"
#include "core/app_config.h"
#include "core/app_state.h"
#include "core/data_dir.h"
#include "core/executor.h"
#include "core/http.h"
#include "core/process.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/settings.h"
#include "core/shell.h"
#include "core/text.h"
#include "core/thread_pool_executor.h"
#include "game/game_folder.h"
#include "updates/app_update_bundle.h"
#include "updates/updater_config.h"

namespace km {
namespace {

std::optional<std::string> find_forever_folder_default() { return find_single_forever_folder(); }

// The one place the shared HTTP client is built (user agent, 15 s connect, 300 s per request).
// It trusts the system's roots; only the test build of the real-window tests is built with other
// roots (updater_config.h), its TLS fixture servers holding certificates of the tests' own authority.
Result<std::shared_ptr<HttpClient>> make_http_default() {
  if (config::kHttpTrustRoots.empty()) return make_http_client();
  HttpClientOptions options = default_http_client_options();
  options.trust_root_file = std::string(config::kHttpTrustRoots);
  return make_http_client(std::move(options));
}

std::shared_ptr<Executor> make_executor(ShellBackend* shell) {
  if (shell == nullptr) {
    return std::make_shared<ThreadPoolExecutor>([](std::function<void()> work) { work(); });
  }
  return std::make_shared<ThreadPoolExecutor>(
      [shell](std::function<void()> work) { shell->post_to_main(std::move(work)); });
}

}  // namespace

Status setup(ProgramState& program, ShellBackend* shell, const AppFolders& folders, const SetupOptions& options) {
  AppState& state = program.core;
  std::filesystem::path settings_dir = folders.settings_dir;
  std::filesystem::path data_dir = folders.data_dir;

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return err(os_error_text(ec));

  std::optional<LastCrash> last_crash = check_last_crash(data_dir);
  const std::string version(config::kVersion);
  keep_unclean_exit_record(data_dir);
  write_run_marker(data_dir, version);

  // A file operation on a mod that the last run did not finish is finished or undone before any
  // command can look at AddOns or the backups.
  for (const std::string& problem : recover_file_operations(data_dir))
    std::fprintf(stderr, "Kelvor's Mods: %s\n", problem.c_str());
  // A full copy of the application that an update killed half-way left beside the install folder.
  remove_leftover_update_copies(state.executable);

  // Read before the load, which may move an unreadable file aside, and before the adoption saves one.
  const bool first_start =
      !std::filesystem::exists(std::filesystem::symlink_status(settings_dir / "settings.json", ec));
  Settings settings = load_settings_file(settings_dir);

  bool adopted = false;
  if (!settings.game_dir) {
    std::optional<std::string> forever =
        options.find_forever_folder ? options.find_forever_folder() : find_forever_folder_default();
    if (forever) {
      settings.game_dir = std::move(forever);
      adopted = true;
    }
  }

  KM_ASSIGN(std::shared_ptr<HttpClient> http, options.make_http ? options.make_http() : make_http_default());

  state.settings_dir = std::move(settings_dir);
  state.data_dir = std::move(data_dir);
  state.app_version = version;
  state.first_start = first_start;
  state.http = std::move(http);
  state.executor = options.executor ? options.executor : make_executor(shell);
  state.shell = shell;
  {
    std::lock_guard lock(state.settings_mutex);
    state.settings = settings;
  }
  {
    std::lock_guard lock(program.catalog.entries_mutex);
    program.catalog.entries.clear();
  }
  program.companions.manager = std::make_shared<CompanionManager>();
  {
    std::lock_guard lock(state.last_crash_mutex);
    state.last_crash = std::move(last_crash);
  }
  {
    std::lock_guard lock(program.catalog.last_fetch_mutex);
    program.catalog.last_fetch.reset();
  }

  // A failed save keeps the adopted folder for this run; the next start finds it again.
  if (adopted) (void)save_settings(state, settings);

  if (options.start_watchdog) start_watchdog_thread(state, program.companions);
  return ok_status();
}

void handle_exit(ProgramState& program) {
  if (program.companions.manager) stop_companions_for_exit(*program.companions.manager, program.core.data_dir);
  remove_run_marker(program.core.data_dir);
}

void end_program(ProgramState* program) {
  if (program != nullptr) handle_exit(*program);
  // Whatever else still runs (a `ps` or a probe that hangs, a start that came too late) ends now:
  // the threads that wait for them end with the process, and nothing else would end the children.
  end_every_child();
}

}  // namespace km
