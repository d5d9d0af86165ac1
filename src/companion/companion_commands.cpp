#include "companion/companion_commands.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "companion/companion_files.h"
#include "companion/companion_launch.h"
#include "companion/companion_manager.h"
#include "companion/companion_state.h"
#include "companion/companion_status.h"
#include "companion/companion_stop.h"
#include "companion/companion_texts.h"
#include "companion/local_client.h"
#include "companion/python_discovery.h"
#include "core/app_state.h"
#include "core/http.h"
#include "core/settings.h"
#include "core/shell.h"

namespace km {

namespace {

Result<CompanionManager*> manager_of(CompanionState& companions) {
  if (!companions.manager) return err(std::string(companion_texts::kNoManager));
  return companions.manager.get();
}

// One TCP connection attempt, closed again at once: true when the port accepted it in time.
bool port_accepts(const NetworkAddress& address, std::chrono::milliseconds limit) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    connected = ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

CompanionStatus status_now(AppState& state, CompanionManager& manager, std::string_view mod_id,
                           const Companion& companion) {
  return companion_status_of(manager, state.data_dir, mod_id, companion);
}

}  // namespace

Status start_companion_and_wait(AppState& state, CompanionState& companions, std::string_view mod_id,
                                const Companion& companion, const CompanionCommandTimings& timings) {
  KM_ASSIGN(CompanionManager * manager, manager_of(companions));
  // A Stop pressed while this start is made ends it with the stopped status: from the stop on,
  // nothing is started, and what was started the stop has stopped.
  const CompanionManager::StartUnderWay start(*manager, mod_id);

  // A Python installed a moment ago must be found, so the lookup's cache is not trusted here. The
  // launch asks again and gets the entry this lookup stored.
  if (!companion_build_for_platform(companion.builds)) {
    PythonLookup python = python_for_companion(*manager, companion.min_python, true);
    if (start.stopped()) return ok_status();
    if (!python.info) return err(std::move(python.problem));
  }

  if (!companion_up_to_date(state.data_dir, mod_id, companion)) {
    Result<bool> restarted = update_companion(state, companions, mod_id, companion);
    // Stopped during the download: the start has nothing more to do or to say.
    if (start.stopped()) return ok_status();
    if (!restarted.ok()) return err(restarted.error());
    // It ran before and runs again on the new files: nothing left to start or wait for.
    if (*restarted) return ok_status();
  }

  const Settings settings = settings_snapshot(state);
  KM_TRY(start_tracked_companion(*manager, state.data_dir, mod_id, companion, settings.game_dir,
                                 [&start] { return !start.stopped(); }));
  if (start.stopped()) return ok_status();
  // The record of this start: a stop (the page's Stop, the exit) takes it away, and so does the
  // record of a later start. A companion that is gone with its record was stopped, not ended.
  const std::optional<uint64_t> this_start = [&]() -> std::optional<uint64_t> {
    std::lock_guard lock(manager->restart_specs.mutex);
    auto found = manager->restart_specs.value.find(std::string(mod_id));
    if (found == manager->restart_specs.value.end()) return std::nullopt;
    return found->second.start;
  }();
  const auto still_this_start = [&] {
    std::lock_guard lock(manager->restart_specs.mutex);
    auto found = manager->restart_specs.value.find(std::string(mod_id));
    return found != manager->restart_specs.value.end() && this_start && found->second.start == *this_start;
  };

  // The address the running companion serves, which differs from the release's after a port move.
  const std::string page = status_now(state, *manager, mod_id, companion).page;
  for (int round = 1; round <= timings.start_wait_rounds; ++round) {
    // Only a local page's loopback address is ever connected to; any other counts as silent.
    const auto address = local_page_address(page);
    if (address && port_accepts(*address, timings.start_wait_connect)) return ok_status();
    if (!companion_running(*manager, state.data_dir, mod_id, companion.module)) {
      // Stopped while this start waited for its page: the start ends with the stop, which said
      // all there is to say.
      if (start.stopped() || (this_start && !still_this_start())) return ok_status();
      const std::optional<LastExit> last = last_exit_of(*manager, mod_id);
      const std::string reason = last ? last->reason : std::string(companion_texts::kItEnded);
      // Forgotten, so the watchdog does not bring back a companion that cannot start.
      (void)stop_companion(*manager, state.data_dir, mod_id, companion.module);
      return err(companion_texts::stopped_right_after_starting(reason));
    }
    if (round < timings.start_wait_rounds) std::this_thread::sleep_for(timings.start_wait_pause);
  }
  // Alive but silent: the status shows it running, and its page may still answer later.
  return ok_status();
}

Result<ordered_json> start_companion(AppState& state, CatalogState& catalog, CompanionState& companions,
                                     std::string_view mod_id, const CompanionCommandTimings& timings) {
  KM_ASSIGN(Companion companion, find_mod_companion(catalog, mod_id));
  KM_ASSIGN(CompanionManager * manager, manager_of(companions));
  KM_TRY(start_companion_and_wait(state, companions, mod_id, companion, timings));
  CompanionStatus status = status_now(state, *manager, mod_id, companion);
  if (status.running && state.http) status.brain = fetch_brain_status(*state.http, status.page, manager->timings());
  return companion_status_json(status);
}

Result<ordered_json> stop_companion_for_page(AppState& state, CatalogState& catalog, CompanionState& companions,
                                             std::string_view mod_id) {
  KM_ASSIGN(Companion companion, find_mod_companion(catalog, mod_id));
  KM_ASSIGN(CompanionManager * manager, manager_of(companions));
  KM_TRY(stop_companion(*manager, state.data_dir, mod_id, companion.module));
  // The brain is not asked for: a stopped companion has none to tell.
  return companion_status_json(status_now(state, *manager, mod_id, companion));
}

Result<ordered_json> set_companion_brain(AppState& state, CatalogState& catalog, CompanionState& companions,
                                         std::string_view mod_id, bool enabled,
                                         const CompanionCommandTimings& timings) {
  KM_ASSIGN(Companion companion, find_mod_companion(catalog, mod_id));
  KM_ASSIGN(CompanionManager * manager, manager_of(companions));
  if (enabled && !status_now(state, *manager, mod_id, companion).running) {
    KM_TRY(start_companion_and_wait(state, companions, mod_id, companion, timings));
  }

  CompanionStatus status = status_now(state, *manager, mod_id, companion);
  if (!status.running) return companion_status_json(status);

  KM_ASSIGN(std::string url, local_page_url(status.page, "/api/brain"));
  if (!state.http) return err(std::string(companion_texts::kNoHttpClient));
  HttpRequest request;
  request.url = url;
  request.headers = {"x-quorral: 1", "Content-Type: application/json"};
  request.timeout = timings.brain_request;
  request.local_page = true;
  const std::string body = ordered_json{{"enabled", enabled}}.dump();
  auto reply = state.http->post(request, body);
  if (!reply.ok()) return err(companion_texts::did_not_answer(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    return err(companion_texts::could_not_change_brain(status_text(reply->status)));
  }
  if (const std::optional<std::string>& body_error = reply->body_error)
    return err(companion_texts::invalid_brain_reply(*body_error));
  auto value = parse_json_document(reply->body);
  if (!value.ok()) return err(companion_texts::invalid_brain_reply(value.error()));
  std::optional<Brain> brain = brain_from_reply(*value);
  if (!brain) return err(std::string(companion_texts::kNoBrainStatus));
  status.brain = std::move(*brain);
  return companion_status_json(status);
}

std::string companion_window_label(std::string_view mod_id) {
  std::string label = "companion-";
  for (const char c : mod_id) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // the rest of a character already counted
    const bool letter_or_digit =
        (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
    label += letter_or_digit ? c : '-';
  }
  return label;
}

Result<ordered_json> open_companion_page(AppState& state, CatalogState& catalog, CompanionState& companions,
                                         std::string_view mod_id) {
  KM_ASSIGN(Companion companion, find_mod_companion(catalog, mod_id));
  KM_ASSIGN(CompanionManager * manager, manager_of(companions));
  const std::string page = status_now(state, *manager, mod_id, companion).page;
  KM_ASSIGN(std::string url, local_page_url(page, "/"));
  if (state.shell == nullptr) return err(std::string(companion_texts::kNoWindowShell));
  ShellBackend& shell = *state.shell;

  const std::string label = companion_window_label(mod_id);
  if (shell.has_window(label)) {
    KM_TRY(shell.load_window_url(label, url));
    KM_TRY(shell.show_window(label));
    KM_TRY(shell.focus_window(label));
    return ordered_json(nullptr);
  }
  WebViewWindowSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = std::string(kCompanionWindowTitle);
  spec.content_width = kCompanionWindowWidth;
  spec.content_height = kCompanionWindowHeight;
  spec.min_content_width = kCompanionWindowMinWidth;
  spec.min_content_height = kCompanionWindowMinHeight;
  KM_TRY(shell.create_window(spec));
  return ordered_json(nullptr);
}

Result<ordered_json> companion_start_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                             const json& args) {
  return start_companion(state, catalog, companions, args.at("id").get<std::string>());
}

Result<ordered_json> companion_stop_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                            const json& args) {
  return stop_companion_for_page(state, catalog, companions, args.at("id").get<std::string>());
}

Result<ordered_json> companion_set_brain_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                                 const json& args) {
  return set_companion_brain(state, catalog, companions, args.at("id").get<std::string>(),
                             args.at("enabled").get<bool>());
}

Result<ordered_json> open_companion_page_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                                 const json& args) {
  return open_companion_page(state, catalog, companions, args.at("id").get<std::string>());
}

}  // namespace km
