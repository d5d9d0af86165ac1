#include "companion/companion_manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "companion/companion_texts.h"
#include "core/app_state.h"
#include "core/core_texts.h"
#include "core/platform.h"
#include "core/run.h"
#include "core/text.h"

namespace km {

namespace fs = std::filesystem;

fs::path companion_root(const fs::path& data_dir) { return data_dir / "companion"; }

fs::path companion_pid_file(const fs::path& data_dir, std::string_view mod_id) {
  return companion_root(data_dir) / (std::string(mod_id) + ".pid");
}

namespace {

// True once the process is gone (reaped when it is our child).
bool process_ended(pid_t pid) {
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == pid) return true;
  if (reaped < 0 && errno == ECHILD) return ::kill(pid, 0) != 0 && errno == ESRCH;
  return false;
}

}  // namespace

void stop_process_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int wait = 0; wait < 20; ++wait) {
    if (process_ended(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (process_ended(pid)) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) return;
  while (!process_ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void stop_all_companions(CompanionManager& manager, const fs::path& data_dir) {
  manager.stopping = true;
  {
    std::lock_guard lock(manager.restart_specs.mutex);
    manager.restart_specs.value.clear();
  }
  std::map<std::string, CompanionChild> children;
  {
    std::lock_guard lock(manager.children.mutex);
    children.swap(manager.children.value);
  }
  for (const auto& [mod_id, child] : children) {
    stop_process_group(child.pid);
    std::error_code ec;
    fs::remove(companion_pid_file(data_dir, mod_id), ec);
  }
}

std::optional<CompanionBuild> companion_build_for_platform(const std::map<std::string, CompanionBuild>& builds) {
  for (std::string_view key : platform::kCompanionBuildKeys) {
    auto found = builds.find(std::string(key));
    if (found == builds.end()) continue;
    const CompanionBuild& build = found->second;
    const std::string& exe = build.exe;
    const bool usable = build.url.starts_with("https://") && build.sha256.size() == 64 && !exe.empty() &&
                        exe.find("..") == std::string::npos && exe.find(':') == std::string::npos &&
                        exe.front() != '/' && exe.front() != '\\';
    if (usable) return build;
  }
  return std::nullopt;
}

bool companion_up_to_date(const fs::path& data_dir, std::string_view mod_id, const Companion& companion) {
  auto bytes = read_file_bytes(companion_root(data_dir) / std::string(mod_id) / ".version");
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return false;
  std::string label = companion.version;
  if (companion_build_for_platform(companion.builds)) label += "+standalone";
  return trim_unicode(*bytes) == label;
}

Result<bool> update_companion(AppState&, std::string_view, const Companion&) {
  return err(std::string(companion_texts::kUpdatesNotBuilt));
}

Status stop_companion(CompanionManager&, const fs::path&, std::string_view, std::string_view) {
  return err(std::string(companion_texts::kUpdatesNotBuilt));
}

void watchdog_thread_main(std::function<AppState*()> handle) {
  install_thread_crash_stack();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(kWatchdogPauseSeconds));
    AppState* state = handle ? handle() : nullptr;
    if (state == nullptr) fatal(texts::kNoAppStateStored);
    if (!state->companions || state->companions->stopping) continue;
    // Restarting companions that stopped unexpectedly comes with the companion launch; until then
    // this application starts none, so a round has nothing to do.
  }
}

void start_watchdog_thread(std::function<AppState*()> handle) {
  try {
    std::thread(watchdog_thread_main, std::move(handle)).detach();
  } catch (const std::system_error& e) {
    fatal(texts::thread_start_failed("companion watchdog", e.what()));
  }
}

}  // namespace km
