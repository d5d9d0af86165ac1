/*
 * Builds the "what's new" lists for two kinds of update, a mod's and the application's own. Both
 * paths run in the same order: fetch a JSON history, parse it, keep the versions the update would
 * bring, sort them newest first, and let the command function turn them into a JSON list. The mod
 * reader is lenient and skips elements it cannot use, while the application reader fails as a
 * whole on one bad entry. The filters keep the document's order, so sorting is left to whats_new
 * and app_whats_new.
 */
#include "updates/release_notes.h"

#include <algorithm>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
#include "core/app_state.h"
#include "core/http.h"
#include "core/versions.h"
#include "game/game_folder.h"
#include "updates/app_update_base.h"
#include "updates/updates_texts.h"

namespace km {
namespace {

// The string items of the array under `key`; nothing when the key is missing or not an array.
std::vector<std::string> string_items(const json& holder, const char* key) {
  std::vector<std::string> items;
  auto found = holder.find(key);
  if (found == holder.end() || !found->is_array()) return items;
  for (const json& item : *found) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

// Greatest version first; entries of one version keep their document order.
template <class Entry>
void sort_newest_first(std::vector<Entry>& entries) {
  // The comparison has to stay strict: std::stable_sort needs a false answer for equal versions,
  // so `>= 0` would break its contract.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return compare_versions(a.version, b.version) > 0; });
}

template <class Entry, class ToJson>
ordered_json list_json(const std::vector<Entry>& entries, ToJson to_json) {
  // Starting from an explicit array makes an empty history come out as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const Entry& entry : entries) list.push_back(to_json(entry));
  return list;
}

}  // namespace

// ---- mod release notes ----

ordered_json changelog_entry_json(const ChangelogEntry& entry) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  ordered_json out = ordered_json::object();
  out["version"] = entry.version;
  out["date"] = value_or_null(entry.date);
  out["new"] = entry.added;
  out["improved"] = entry.improved;
  out["fixed"] = entry.fixed;
  return out;
}

std::optional<ChangelogEntry> read_changelog_entry(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto version = element.find("version");
  if (version == element.end() || !version->is_string()) return std::nullopt;
  ChangelogEntry entry;
  entry.version = version->get<std::string>();
  auto date = element.find("date");
  // A date of another type counts as absent and the entry survives; only the version can
  // disqualify an element.
  if (date != element.end() && date->is_string()) entry.date = date->get<std::string>();
  auto changelog = element.find("changelog");
  // The choice covers all three lists at once. With {"version": "2.0", "new": ["a"], "changelog":
  // {"fixed": ["b"]}} the result has fixed = b and an empty added, because the outer "new" is no
  // longer looked at.
  const json& lists = changelog != element.end() && changelog->is_object() ? *changelog : element;
  entry.added = string_items(lists, "new");
  entry.improved = string_items(lists, "improved");
  entry.fixed = string_items(lists, "fixed");
  return entry;
}

std::vector<ChangelogEntry> read_changelog_history(const json& document) {
  std::vector<ChangelogEntry> entries;
  if (!document.is_object()) return entries;
  auto history = document.find("history");
  if (history == document.end() || !history->is_array()) return entries;
  for (const json& element : *history) {
    if (auto entry = read_changelog_entry(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<ChangelogEntry> changelog_since(const std::vector<ChangelogEntry>& entries, std::string_view offered,
                                            const std::optional<std::string>& installed) {
  std::vector<ChangelogEntry> kept;
  for (const ChangelogEntry& entry : entries) {
    const auto to_offered = compare_versions(entry.version, offered);
    if (to_offered > 0) continue;
    // With 1.3 offered and 1.1 installed, 1.4 was skipped above, 1.3 and 1.2 are kept, and 1.1 is
    // dropped because it compares equal. With nothing installed only 1.3 stays, so a first install
    // does not list the whole past.
    const bool brought = installed ? compare_versions(entry.version, *installed) > 0 : to_offered == 0;
    if (brought) kept.push_back(entry);
  }
  return kept;
}

Result<std::vector<ChangelogEntry>> whats_new(AppState& state, CatalogState& catalog, std::string_view mod_id) {
  KM_ASSIGN(CatalogEntry entry, find_catalog_mod(catalog, mod_id));
  // Both checks come before the request, so nothing is fetched for a mod without a release or
  // without a history address.
  if (!entry.latest) return err(std::string(updates_texts::kNoReleaseToCompare));
  const std::optional<std::string>& release_json = entry.latest->release_json;
  if (!release_json) return err(std::string(updates_texts::kReleaseHasNoHistory));
  KM_ASSIGN(json document, http_get_text(*state.http, *release_json));

  // Without a usable game folder nothing counts as installed; the folder's problem is not this
  // command's to report.
  std::optional<std::string> installed;
  if (auto paths = require_game_dir(state); paths.ok())
    installed = catalog.installed_state->installed_version(paths->addons_dir, entry.m);

  // A document without a usable `history` array gives an empty list here, not an error.
  std::vector<ChangelogEntry> kept =
      changelog_since(read_changelog_history(document), entry.latest->version, installed);
  sort_newest_first(kept);
  return kept;
}

Result<ordered_json> whats_new_command(AppState& state, CatalogState& catalog, const json& args) {
  // `at` and `get` throw when the id is missing or not a string, so that case does not come back
  // as an error Result.
  KM_ASSIGN(std::vector<ChangelogEntry> entries, whats_new(state, catalog, args.at("id").get<std::string>()));
  return list_json(entries, changelog_entry_json);
}

// ---- application release notes ----

ordered_json app_history_entry_json(const AppHistoryEntry& entry) {
  ordered_json out = ordered_json::object();
  out["version"] = entry.version;
  out["date"] = value_or_null(entry.date);
  out["notes"] = value_or_null(entry.notes);
  return out;
}

Result<std::vector<AppHistoryEntry>> parse_app_history(std::string_view bytes) {
  std::vector<AppHistoryEntry> entries;
  KM_TRY(jr::read_document(bytes, [&](jr::Source& top) -> Status {
    return jr::read_list(top, [&](jr::Source& element) -> Status {
      // Declared inside the callback so that each element starts with empty optionals; a shared
      // entry could carry one element's date or notes into the next.
      AppHistoryEntry entry;
      KM_TRY(jr::read_record(element, "AppHistoryEntry",
                             {
                                 {"version", jr::Presence::Required, jr::into(entry.version, jr::read_string)},
                                 {"date", jr::Presence::Optional, jr::into(entry.date, jr::read_string)},
                                 {"notes", jr::Presence::Optional, jr::into(entry.notes, jr::read_string)},
                             }));
      entries.push_back(std::move(entry));
      return ok_status();
    });
  }));
  return entries;
}

std::vector<AppHistoryEntry> app_history_between(const std::vector<AppHistoryEntry>& entries, std::string_view running,
                                                 std::string_view offered) {
  std::vector<AppHistoryEntry> kept;
  for (const AppHistoryEntry& entry : entries) {
    // The lower bound is exclusive and the upper inclusive: running 2.0 with 2.2 offered keeps 2.1
    // and 2.2. If the offered version is not newer than the running one, nothing is kept.
    if (compare_versions(entry.version, running) > 0 && compare_versions(entry.version, offered) <= 0) {
      kept.push_back(entry);
    }
  }
  return kept;
}

Result<std::vector<AppHistoryEntry>> app_whats_new(AppState& state, std::string_view offered) {
  // The file name is appended without a separator, so the base has to end with a slash.
  const std::string url = app_update_base_url(state) + "history.json";
  KM_ASSIGN(std::string body, http_get_document_bytes(*state.http, url));
  auto history = parse_app_history(body);
  // The parser sees only bytes, so the address is added to its error here, where it is known.
  if (!history.ok()) return err(http_texts::with_url(url, history.error()));
  std::vector<AppHistoryEntry> kept = app_history_between(*history, state.app_version, offered);
  sort_newest_first(kept);
  return kept;
}

Result<ordered_json> app_whats_new_command(AppState& state, const json& args) {
  KM_ASSIGN(std::vector<AppHistoryEntry> entries, app_whats_new(state, args.at("offered").get<std::string>()));
  return list_json(entries, app_history_entry_json);
}

}  // namespace km
