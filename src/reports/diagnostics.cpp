#include "reports/diagnostics.h"

#include <future>
#include <mutex>
#include <utility>

#include "addons/mod_folders.h"
#include "addons/toc.h"
#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
#include "companion/companion_files.h"
#include "companion/companion_launch.h"
#include "companion/companion_state.h"
#include "companion/companion_status.h"
#include "companion/local_client.h"
#include "core/app_state.h"
#include "core/executor.h"
#include "core/platform.h"
#include "core/scrub.h"
#include "core/settings.h"
#include "core/shell.h"
#include "core/text.h"
#include "game/game_flavor.h"
#include "game/game_folder.h"
#include "game/game_paths.h"
#include "game/game_running.h"
#include "game/game_search.h"
#include "reports/report_ids.h"

namespace km {
namespace {

// Lines of the companion's log shown under a mod.
constexpr size_t kLogTailLines = 15;

// Collects the text line by line; every line ends with a line feed.
class Lines {
 public:
  void add(std::string_view line) {
    text_ += line;
    text_ += '\n';
  }
  // A quoted log line: four blanks, a bar, a blank, the line.
  void add_quoted(std::string_view line) { add("    | " + std::string(line)); }
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

std::string or_unknown(const std::optional<std::string>& value) { return value ? *value : "?"; }
std::string or_dash(const std::optional<std::string>& value) { return value ? *value : "-"; }

void add_game_folder_lines(Lines& lines, const Settings& settings) {
  if (!settings.game_dir) {
    lines.add("Game folder: not set");
    return;
  }
  const std::filesystem::path dir(*settings.game_dir);
  const GameCandidate facts = inspect_game_folder(dir);
  lines.add("Game folder: " + *settings.game_dir + " (" +
            (game_paths::is_existing_folder(dir) ? "present" : "MISSING") + ") -> " +
            std::string(game_flavor_display_name(facts.game)) + (facts.confirmed ? "" : " (by folder name)") +
            " version " + or_unknown(facts.version) + " interface " +
            (facts.interface ? std::to_string(*facts.interface) : "?") + " product " + or_unknown(facts.product));
  lines.add(std::string("AddOns folder: ") +
            (game_paths::is_existing_folder(addons_path(dir)) ? "present" : "missing"));
}

void add_catalog_fetch_line(Lines& lines, CatalogState& catalog, uint64_t now) {
  std::lock_guard lock(catalog.last_fetch_mutex);
  const std::optional<CatalogFetch>& fetch = catalog.last_fetch;
  if (!fetch) {
    lines.add("Last catalog fetch: not yet");
    return;
  }
  // Signed: a clock set back since the fetch gives a negative age.
  const std::string age = std::to_string(static_cast<int64_t>(now) - static_cast<int64_t>(fetch->at));
  if (fetch->error)
    lines.add("Last catalog fetch: FAILED " + age + " s ago: " + *fetch->error);
  else
    lines.add("Last catalog fetch: ok, " + age + " s ago");
}

std::string packs_off_suffix(const Settings& settings, const std::string& mod_id) {
  auto off = settings.optional_off.find(mod_id);
  if (off == settings.optional_off.end() || off->second.empty()) return "";
  std::string packs;
  for (const std::string& folder : off->second) {  // a set: sorted
    if (!packs.empty()) packs += ',';
    packs += folder;
  }
  return ", packs off: " + packs;
}

void add_companion_lines(Lines& lines, AppState& state, CompanionManager& manager, const std::string& mod_id,
                         const Companion& companion) {
  const CompanionStatus status = companion_status_of(manager, state.data_dir, mod_id, companion);
  // Only a running companion is asked, one at a time in catalog order.
  const Brain brain = status.running ? fetch_brain_status(*state.http, status.page, manager.timings()) : Brain{};

  const std::string run = status.running ? "running at " + status.page : "stopped";
  const std::string python = !status.needs_python ? "standalone build"
                             : status.python      ? "Python " + status.python->version
                                                  : "no Python";
  lines.add("  companion " + companion.version + ": installed " + or_dash(status.installed_version) + ", " + run +
            ", " + python);
  lines.add("  Kelvor's brain: mode " + brain.mode + ", state " + brain.state + ", model " + or_dash(brain.model) +
            ", progress " + (brain.progress ? std::to_string(*brain.progress) + "%" : "-"));
  if (status.note) lines.add("  companion note: " + *status.note);
  if (status.last_exit) {
    lines.add("  companion last run " + status.last_exit->reason + "; its last lines:");
    for (const std::string& line : status.last_exit->tail) lines.add_quoted(line);
  }
  const std::vector<std::string> log = read_log_tail(companion_log_path(state.data_dir, mod_id), kLogTailLines);
  if (!log.empty()) {
    lines.add("  companion log, last lines:");
    for (const std::string& line : log) lines.add_quoted(line);
  }
}

void add_mod_lines(Lines& lines, AppState& state, CatalogState& catalog, CompanionState& companions,
                   const Settings& settings) {
  // Without a usable game folder nothing is installed; its reason is already in the folder line.
  std::optional<AddonPaths> paths;
  if (auto found = require_game_dir(state); found.ok()) paths = std::move(found).value();

  for (const CatalogEntry& entry : clone_catalog_entries(catalog)) {
    const CatalogMod& mod = entry.m;
    const std::optional<std::string> installed = paths ? installed_version(paths->addons_dir, mod) : std::nullopt;
    const size_t folders = paths ? resolve_mod_folders(*paths, mod).size() : 0;
    lines.add("Mod " + mod.id + ": installed " + or_dash(installed) + " (" + std::to_string(folders) +
              " folders), offered " + (entry.latest ? entry.latest->version : "-") +
              packs_off_suffix(settings, mod.id));
    if (entry.latest && entry.latest->companion && companions.manager) {
      add_companion_lines(lines, state, *companions.manager, mod.id, *entry.latest->companion);
    }
  }
}

}  // namespace

DiagnosticsSources real_diagnostics_sources() {
  DiagnosticsSources sources;
  sources.game_running = [](AppState& state) {
    try {
      return game_running_task(*state.executor);
    } catch (const std::future_error&) {
      return false;  // the check ended without an answer
    }
  };
  sources.game_folders = [] { return find_game_dir(); };
  sources.system_text = [] { return os_description(); };
  sources.now_seconds = unix_seconds_now;
  return sources;
}

std::string diagnostics_text(AppState& state, CatalogState& catalog, CompanionState& companions,
                             const std::optional<std::string>& app_update, const DiagnosticsSources& sources) {
  const Settings settings = settings_snapshot(state);
  Lines lines;
  lines.add("Kelvor's Mods " + state.app_version + " (" + (settings.beta ? "Beta" : "Stable") + "), " +
            sources.system_text() + " [" + std::string(platform::kSystemWord) + "-" + std::string(platform::kArch) +
            "]");
  if (app_update) lines.add("App update check: " + *app_update);
  lines.add(std::string("Game running: ") + (sources.game_running(state) ? "yes" : "no"));

  add_game_folder_lines(lines, settings);
  for (const std::filesystem::path& folder : sources.game_folders()) {
    const GameCandidate found = inspect_game_folder(folder);
    lines.add("Found install: " + found.path + " -> " + std::string(game_flavor_display_name(found.game)) + " " +
              or_unknown(found.version));
  }

  lines.add("Catalog: " + resolve_catalog_url(state));
  add_catalog_fetch_line(lines, catalog, sources.now_seconds());
  add_mod_lines(lines, state, catalog, companions, settings);

  {
    std::lock_guard lock(state.last_crash_mutex);
    if (state.last_crash) lines.add("Last run: closed unexpectedly (" + state.last_crash->kind + ")");
  }
  return std::move(lines).take();
}

std::string diagnostics(AppState& state, CatalogState& catalog, CompanionState& companions,
                        const std::optional<std::string>& app_update, const DiagnosticsSources& sources) {
  std::string text = scrub_user_name(diagnostics_text(state, catalog, companions, app_update, sources));
  // The answer carries the text either way; a clipboard that cannot take it changes nothing.
  if (state.shell != nullptr) (void)state.shell->write_clipboard(text);
  return text;
}

Result<ordered_json> diagnostics_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                         const json& args) {
  std::optional<std::string> app_update;
  if (auto found = args.find("appUpdate"); found != args.end() && found->is_string()) {
    app_update = found->get<std::string>();
  }
  return ordered_json(diagnostics(state, catalog, companions, app_update));
}

}  // namespace km
