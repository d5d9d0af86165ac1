/*
 * Builds a plain text block about the application, the game folders, the catalog and its mods, and
 * hands it out with the user name scrubbed. The command reads the optional update text from its
 * arguments, diagnostics_text gathers the lines, and diagnostics scrubs the finished text before
 * it goes to the clipboard and the caller. The add_ helpers append to one shared Lines object, so
 * the order of the calls is the order of the text. Facts about the computer come through
 * DiagnosticsSources and those about companions through ReportServices, so both can be replaced
 * without touching the text.
 */
#include "reports/diagnostics.h"

#include <future>
#include <mutex>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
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

// Collects the text line by line; every line ends with a line feed.
class Lines {
 public:
  void add(std::string_view line) {
    text_ += line;
    text_ += '\n';
  }
  // A quoted log line: four blanks, a bar, a blank, the line.
  void add_quoted(std::string_view line) { add("    | " + std::string(line)); }
  // Callable only on an expiring object, hence the std::move at the call: the text is moved out
  // and the Lines object is not meant to be used afterwards.
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

std::string or_unknown(const std::optional<std::string>& value) { return value ? *value : "?"; }
std::string or_dash(const std::optional<std::string>& value) { return value ? *value : "-"; }

// What keeps this window program the only one: the data folder's lock and, in a desktop session,
// the program's id on the session bus. A lock that could not be taken is said with its reason.
std::string one_window_words(const AppState& state) {
  const std::string bus = state.app_id_owned ? "the session bus's id" : "no session bus";
  if (!state.instance_lock_problem) return "the data folder's lock, " + bus;
  if (state.app_id_owned) return "the session bus's id only (" + *state.instance_lock_problem + ")";
  // Reached only when the lock has a problem and the bus id is not owned either, so neither of the
  // two guards holds.
  return "NOT KEPT: " + *state.instance_lock_problem + ", and no session bus";
}

void add_game_folder_lines(Lines& lines, const Settings& settings) {
  if (!settings.game_dir) {
    lines.add("Game folder: not set");
    return;
  }
  const std::filesystem::path dir(*settings.game_dir);
  // The folder is inspected even when it no longer exists; the line below then says MISSING next
  // to whatever facts came back.
  const GameCandidate facts = inspect_game_folder(dir);
  // A confirmed folder with version 1.2, interface 11 and no product reads "(present) -> {name}
  // version 1.2 interface 11 product ?". Without confirmation, " (by folder name)" follows the
  // name, to show how weak the evidence is.
  lines.add("Game folder: " + *settings.game_dir + " (" +
            (game_paths::is_existing_folder(dir) ? "present" : "MISSING") + ") -> " +
            std::string(game_flavor_display_name(facts.game)) + (facts.confirmed ? "" : " (by folder name)") +
            " version " + or_unknown(facts.version) + " interface " +
            (facts.interface ? std::to_string(*facts.interface) : "?") + " product " + or_unknown(facts.product));
  lines.add(std::string("AddOns folder: ") +
            (game_paths::is_existing_folder(addons_path(dir)) ? "present" : "missing"));
}

void add_catalog_fetch_line(Lines& lines, CatalogState& catalog, uint64_t now) {
  // Held to the end of the function, because `fetch` below is a reference into the guarded state
  // and not a copy.
  std::lock_guard lock(catalog.last_fetch_mutex);
  const std::optional<CatalogFetch>& fetch = catalog.last_fetch;
  if (!fetch) {
    lines.add("Last catalog fetch: not yet");
    return;
  }
  // Signed: a clock set back since the fetch gives a negative age.
  const std::string age = std::to_string(static_cast<int64_t>(now) - static_cast<int64_t>(fetch->at));
  // With a fetch at 1000 and a clock now at 990 the age reads "-10 s ago"; an unsigned difference
  // would print a huge number instead.
  if (fetch->error)
    lines.add("Last catalog fetch: FAILED " + age + " s ago: " + *fetch->error);
  else
    lines.add("Last catalog fetch: ok, " + age + " s ago");
}

// The tail of a mod's line, starting with its own comma: the folders A and B give ", packs off:
// A,B". A mod without an entry and a mod with an empty set both give nothing.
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

void add_companion_lines(Lines& lines, const Companion& companion, const DiagnosedCompanion& found) {
  // The page is printed only for a running companion; a stopped one shows no address.
  const std::string run = found.running ? "running at " + found.page : "stopped";
  // The order of the tests matters: a companion that needs no Python is called a standalone build
  // even when a Python version was found. "no Python" is left for one that needs it and has none.
  const std::string python = !found.needs_python    ? "standalone build"
                             : found.python_version ? "Python " + *found.python_version
                                                    : "no Python";
  lines.add("  companion " + companion.version + ": installed " + or_dash(found.installed_version) + ", " + run + ", " +
            python);
  lines.add("  Kelvor's brain: mode " + found.brain_mode + ", state " + found.brain_state + ", model " +
            or_dash(found.brain_model) + ", progress " +
            (found.brain_progress ? std::to_string(*found.brain_progress) + "%" : "-"));
  if (found.note) lines.add("  companion note: " + *found.note);
  // The tail of the last run is printed only under its reason, while the log tail below has its
  // own condition. Both, one or neither may appear.
  if (found.last_exit_reason) {
    lines.add("  companion last run " + *found.last_exit_reason + "; its last lines:");
    for (const std::string& line : found.last_exit_tail) lines.add_quoted(line);
  }
  if (!found.log_tail.empty()) {
    lines.add("  companion log, last lines:");
    for (const std::string& line : found.log_tail) lines.add_quoted(line);
  }
}

void add_mod_lines(Lines& lines, AppState& state, CatalogState& catalog, const ReportServices& services,
                   const Settings& settings) {
  // Without a usable game folder nothing is installed; its reason is already in the folder line.
  std::optional<AddonPaths> paths;
  // When the game folder cannot be used, `paths` stays empty and the loop still lists every
  // catalog entry, each as "installed - (0 folders)".
  if (auto found = require_game_dir(state); found.ok()) paths = std::move(found).value();

  for (const CatalogEntry& entry : clone_catalog_entries(catalog)) {
    const CatalogMod& mod = entry.m;
    const std::optional<std::string> installed =
        paths ? catalog.installed_state->installed_version(paths->addons_dir, mod) : std::nullopt;
    // The folder counter may be unset in `services`; the count is then 0, as it is without a game
    // folder.
    const size_t folders = paths && services.mod_folder_count ? services.mod_folder_count(*paths, mod) : 0;
    // A mod installed at 1.0 with two folders and 1.1 on offer reads "installed 1.0 (2 folders),
    // offered 1.1", followed by its switched-off packs. An entry without a latest release shows
    // "-" as offered.
    lines.add("Mod " + mod.id.str() + ": installed " + or_dash(installed) + " (" + std::to_string(folders) +
              " folders), offered " + (entry.latest ? entry.latest->version : "-") +
              packs_off_suffix(settings, mod.id.str()));
    // Companions are asked one at a time, in catalog order.
    const Companion* companion = entry.latest_companion();
    if (companion && services.companion) {
      // An empty answer adds no companion lines, so the mod's own line then stands alone.
      if (const std::optional<DiagnosedCompanion> found = services.companion(state, mod.id, *companion))
        add_companion_lines(lines, *companion, *found);
    }
  }
}

}  // namespace

// The functions capture nothing and receive the state with each call, so the returned object may
// outlive the state it was used with.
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

std::string diagnostics_text(AppState& state, CatalogState& catalog, const ReportServices& services,
                             const std::optional<std::string>& app_update, const DiagnosticsSources& sources) {
  // One snapshot serves the channel word, the game folder lines and the packs, so a settings
  // change made meanwhile cannot make those lines disagree.
  const Settings settings = settings_snapshot(state);
  Lines lines;
  lines.add("Kelvor's Mods " + state.app_version + " (" + (settings.beta ? "Beta" : "Stable") + "), " +
            sources.system_text() + " [" + std::string(platform::kSystemWord) + "-" + std::string(platform::kArch) +
            "]");
  if (app_update) lines.add("App update check: " + *app_update);
  lines.add("Settings folder: " + state.settings_dir.string());
  lines.add("Data folder: " + state.data_dir.string());
  lines.add("One window program: " + one_window_words(state));
  lines.add(std::string("Game running: ") + (sources.game_running(state) ? "yes" : "no"));

  add_game_folder_lines(lines, settings);
  // The search is independent of the configured folder: installs are listed even when none is set,
  // and the configured one may turn up here a second time.
  for (const std::filesystem::path& folder : sources.game_folders()) {
    const GameCandidate found = inspect_game_folder(folder);
    lines.add("Found install: " + found.path + " -> " + std::string(game_flavor_display_name(found.game)) + " " +
              or_unknown(found.version));
  }

  lines.add("Catalog: " + resolve_catalog_url(state));
  // The clock is read from the sources, which lets a test fix the age that is printed.
  add_catalog_fetch_line(lines, catalog, sources.now_seconds());
  add_mod_lines(lines, state, catalog, services, settings);

  {
    // The lock guards both the check and the reading of the kind. Without a crash the line is left
    // out altogether.
    std::lock_guard lock(state.last_crash_mutex);
    if (state.last_crash) lines.add("Last run: closed unexpectedly (" + state.last_crash->kind + ")");
  }
  return std::move(lines).take();
}

std::string diagnostics(AppState& state, CatalogState& catalog, const ReportServices& services,
                        const std::optional<std::string>& app_update, const DiagnosticsSources& sources) {
  // Scrubbing runs on the finished text, so lines from every helper pass through it, the paths and
  // log tails included. The clipboard and the caller get this same string; a new line belongs in
  // diagnostics_text, so that it is scrubbed too.
  std::string text = scrub_user_name(diagnostics_text(state, catalog, services, app_update, sources));
  // The answer carries the text either way; a clipboard that cannot take it changes nothing.
  if (state.shell != nullptr) (void)state.shell->write_clipboard(text);
  return text;
}

Result<ordered_json> diagnostics_command(AppState& state, CatalogState& catalog, const ReportServices& services,
                                         const json& args) {
  std::optional<std::string> app_update;
  // A missing, null or non-string value is treated alike: no update line appears, and the command
  // does not fail over it.
  if (auto found = args.find("appUpdate"); found != args.end() && found->is_string()) {
    app_update = found->get<std::string>();
  }
  // The sources argument is left to its default, so the command asks the real computer.
  return ordered_json(diagnostics(state, catalog, services, app_update));
}

}  // namespace km
