/*
 * Builds and posts the report a user writes about the application, one mod or an undecided target,
 * with error entries taken from the mods' SavedVariables files. report_problem turns the target
 * into a list of mods, has collect_mod_errors gather entries for each, fills the JSON object, adds
 * screenshots, converts the object to a BugReport and posts it. The catalog is copied under its
 * mutex first, and the mod pointers used afterwards point into that copy. SavedVariables are read
 * only when the game check answers that the game is not running.
 */
#include "reports/problem_report.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <variant>

#include "catalog/catalog_state.h"
#include "core/app_state.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "game/game_folder.h"
#include "game/game_paths.h"
#include "luasv/saved_variables.h"
#include "reports/bug_queue.h"
#include "reports/bug_service.h"
#include "reports/bug_sources.h"
#include "reports/report_game_check.h"
#include "reports/report_ids.h"
#include "reports/reports_state.h"
#include "reports/reports_texts.h"
#include "reports/screenshots.h"
#include "reports/send_bugs.h"

namespace km {
namespace texts = reports_texts;

namespace {

// An entry's time for sorting: `at` as a signed 64-bit integer, else 0.
int64_t entry_time(const json& entry) {
  const auto at = entry.find("at");
  if (at == entry.end()) return 0;
  // Must come before the signed test, since the JSON library counts unsigned numbers as integers
  // too. A value above the signed maximum becomes 0 instead of wrapping to a negative time.
  // Fractions and strings also end as 0, so such entries sort behind those with a positive time.
  if (at->is_number_unsigned()) {
    const uint64_t value = at->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(value);
  }
  if (at->is_number_integer()) return at->get<int64_t>();
  return 0;
}

// The error entries of one SavedVariables file: the elements of `{var}.errors` that are objects
// with a string `message`. Unreadable or unparsable files give none.
void collect_file_errors(const std::filesystem::path& file, const std::string& var, std::vector<json>& out) {
  // Each early return leaves `out` as it was, so one bad account file does not cost the entries
  // gathered from the others.
  auto bytes = read_file_bytes(file);
  if (!bytes.ok()) return;
  // Kept in the reader's own form: only the entries taken become JSON.
  const auto variables = read_saved_variables_file(utf8_lossy(*bytes));
  if (!variables.ok()) return;
  const auto value = variables->find(var);
  if (!value || !value->is_object()) return;
  const auto errors = value->find("errors");
  if (!errors || !errors->is_array()) return;
  for (size_t i = 0; i < errors->size(); ++i) {
    const SavedValue entry = errors->item(i);
    const auto message = entry.find("message");
    // Only entries with a string message are taken; collect_mod_errors relies on this when it
    // reads the message without checking.
    if (message && message->is_string()) out.push_back(entry.to_json());
  }
}

}  // namespace

// The cut falls just before the value that follows the last wanted one, so a character is never
// split. For the bytes 61 C3 A9 62 and a count of 2, values start at 0, 1 and 3; at index 3 two
// have been seen, and the first three bytes are returned. The result is a view into the caller's
// text and is valid only as long as that is.
std::string_view first_scalar_values(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a scalar value.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

bool mod_is_installed(const InstalledState& installed, const std::optional<std::filesystem::path>& addons_dir,
                      const CatalogMod& mod) {
  return addons_dir && installed.installed_version(*addons_dir, mod).has_value();
}

// The pointers refer to elements of `mods`, so that vector must outlive the result and must not be
// resized meanwhile.
std::vector<const CatalogMod*> installed_mods(const InstalledState& installed, const std::vector<CatalogMod>& mods,
                                              const std::optional<std::filesystem::path>& addons_dir) {
  std::vector<const CatalogMod*> out;
  for (const CatalogMod& mod : mods)
    if (mod_is_installed(installed, addons_dir, mod)) out.push_back(&mod);
  return out;
}

void keep_first_ten(std::vector<json>& entries) {
  if (entries.size() > kMaxReportErrors) entries.resize(kMaxReportErrors);
}

std::vector<json> collect_mod_errors(const std::filesystem::path& flavor_dir, const CatalogMod& mod) {
  const std::optional<BugSource> source = bug_source_for(mod);
  // This check has to come before the file name is joined into a path: an unsafe source ends here
  // and no file is opened.
  if (!source || !bug_source_is_safe(*source)) return {};
  std::vector<json> collected;
  for (const std::filesystem::path& file : saved_variables_files(flavor_dir, source->file))
    collect_file_errors(file, source->var, collected);

  // Newest first, so that the loop below meets the latest entry of each message before its older
  // copies. The sort is stable: entries with equal times stay in the order of the account files
  // and of their place in the file.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const json& a, const json& b) { return entry_time(a) > entry_time(b); });
  std::vector<json> newest;
  std::set<std::string> messages;
  for (json& entry : collected) {
    if (newest.size() == kMaxReportErrors) break;
    // The insertion fails for a message already seen, which drops the older entry. A at 5, B at 9
    // and A at 7 are sorted to B9, A7, A5, and A5 is skipped. Repeats do not use up any of the ten
    // places.
    if (!messages.insert(entry.at("message").get<std::string>()).second) continue;
    // Overwrites a `mod` value that the entry may have brought along from the file.
    entry["mod"] = mod.id;
    newest.push_back(std::move(entry));
  }
  return newest;
}

std::string problem_report_id(bool test, std::string_view target, std::string_view number) {
  std::string id(test ? texts::kTestPrefix : "");
  if (target == texts::kAppTarget) {
    id += texts::kAppTarget;
  } else {
    id += target;
    id += texts::kLauncherIdSuffix;
  }
  return id + "-" + std::string(number);
}

Result<ordered_json> report_problem(AppState& state, CatalogState& loaded, ReportsState& reports, const json& args,
                                    const ProcessLister& lister) {
  const std::string target = args.at("target").get<std::string>();
  // The forced setting can only turn test mode on; it never turns off a test the caller asked for.
  const bool test = args.at("test").get<bool>() || test_reports_forced();
  const bool include_errors = args.at("includeErrors").get<bool>();
  const std::vector<std::string> screenshots = args.at("screenshots").get<std::vector<std::string>>();

  const std::string all_text = args.at("text").get<std::string>();
  // A view into `all_text`, which therefore has to live until the report's text has been copied
  // below.
  const std::string_view text = trim_unicode(all_text);
  if (text.empty()) return err(std::string(texts::kSayWhatWentWrong));

  const Result<bool> running = report_game_running(state, lister);
  // A check that fails counts as a running game, so in doubt the files are left unread.
  const bool game_running = !running.ok() || *running;
  const int64_t at = report_time();

  const Settings settings = settings_snapshot(state);
  std::vector<CatalogMod> catalog;
  {
    // The lock is held only while the mods are copied, not during the file reads and the post that
    // follow.
    std::lock_guard lock(loaded.entries_mutex);
    catalog.reserve(loaded.entries.size());
    for (const CatalogEntry& entry : loaded.entries) catalog.push_back(entry.m);
  }

  std::optional<std::filesystem::path> addons_dir;
  if (auto paths = require_game_dir(state); paths.ok()) addons_dir = paths->addons_dir;
  std::optional<std::filesystem::path> flavor_dir;
  if (addons_dir) {
    // Two steps up from the AddOns folder lies the flavor folder, under which the account files
    // are looked up. It stays unset when there is no usable game folder.
    if (auto interface_dir = game_paths::parent_of(*addons_dir)) flavor_dir = game_paths::parent_of(*interface_dir);
  }

  std::vector<const CatalogMod*> mods;
  std::optional<std::string> version;
  // An undecided target takes all installed mods and carries no version. The application has a
  // version but no mods, so no error entries are collected for it.
  if (target == texts::kUnsureTarget) {
    mods = installed_mods(*loaded.installed_state, catalog, addons_dir);
  } else if (target == texts::kAppTarget) {
    version = state.app_version;
  } else {
    const auto found =
        std::find_if(catalog.begin(), catalog.end(), [&](const CatalogMod& m) { return m.id == target; });
    // A mod has to be in the catalog but need not be installed; if it is not, the report simply
    // goes without a version.
    if (found == catalog.end()) return err(texts::not_in_catalog(target));
    mods.push_back(&*found);
    if (addons_dir) version = loaded.installed_state->installed_version(*addons_dir, *found);
  }

  std::vector<json> errors;
  std::vector<std::string> notes;
  if (include_errors && !mods.empty()) {
    if (game_running) {
      // The note does not stop the report: it is sent without error entries, and the note comes
      // back with the result.
      notes.emplace_back(texts::kGameRunningNote);
    } else if (flavor_dir) {
      for (const CatalogMod* mod : mods) {
        std::vector<json> found = collect_mod_errors(*flavor_dir, *mod);
        errors.insert(errors.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      }
      // Each mod brings at most ten entries, in catalog order, and the limit then applies to the
      // whole list. Seven from the first mod and six from the second leave seven and three; times
      // are not compared across mods.
      keep_first_ten(errors);
    }
  }

  json report = json::object();
  report["schema"] = 1;
  report["id"] = json_string(problem_report_id(test, target, report_number()));
  report["mod"] = json_string(target);
  report["at"] = at;
  report["category"] = json_string(texts::kProblemCategory);
  report["text"] = json_string(first_scalar_values(text, kMaxReportTextLength));
  report["source"] = json_string(texts::kSource);
  report["client"] = json{
      {"os", json_string(os_description())}, {"app_version", json_string(state.app_version)}, {"beta", settings.beta}};
  // From here on members are added only when they apply: a missing one means no version, a decided
  // target, no test or no errors.
  if (version) report["version"] = json_string(*version);
  if (target == texts::kUnsureTarget) report["unsure"] = true;
  if (test) report["test"] = true;
  if (!errors.empty()) report["errors"] = std::move(errors);

  const std::set<std::string> offered = user_files(reports);
  json attachments = json::array();
  // Only the first two paths are used; further ones are passed over without a message.
  for (size_t i = 0; i < screenshots.size() && i < 2; ++i) {
    KM_ASSIGN(json attachment, screenshot_attachment(screenshots[i], offered));
    attachments.push_back(std::move(attachment));
  }
  if (!attachments.empty()) report["attachments"] = std::move(attachments);

  // The post works from this converted object, so everything the report should carry must be in
  // `report` before this line.
  const std::optional<BugReport> bug_report = bug_report_from_value(report);
  if (!bug_report) return err(std::string(texts::kCouldNotBuild));

  const BugServiceResult sent = post_bug_report(state, *bug_report);
  if (const auto* failure = std::get_if<BugServiceError>(&sent)) return err(failure->text);

  SendResult result;
  result.sent = 1;
  result.issues.push_back(bug_outcome_text(std::get<ApiResponse>(sent)));
  // A successful result can still hold entries in `errors`: this is how the note about the running
  // game reaches the page.
  result.errors = std::move(notes);
  return send_result_json(result);
}

Result<ordered_json> report_problem_command(AppState& state, CatalogState& catalog, ReportsState& reports,
                                            const json& args) {
  return report_problem(state, catalog, reports, args, ProcessLister{});
}

}  // namespace km
