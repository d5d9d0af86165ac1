// Release notes: what a mod update brings (the release history its release document names) and
// what a newer build of the application brings (history.json beside the update manifests).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

namespace km {

struct AppState;
struct CatalogState;

// ---- mod release notes ----

// One version of a mod's release history.
struct ChangelogEntry {
  std::string version;
  std::optional<std::string> date;
  std::vector<std::string> added;     // "new"
  std::vector<std::string> improved;  // "improved"
  std::vector<std::string> fixed;     // "fixed"
  bool operator==(const ChangelogEntry&) const = default;
};

// Keys in the order version, date, new, improved, fixed.
ordered_json changelog_entry_json(const ChangelogEntry& entry);

// One element of the history: an object with a string `version`, else none. The three lists come
// from its `changelog` object when it has one, else from the element itself; non-string items are
// left out.
std::optional<ChangelogEntry> read_changelog_entry(const json& element);
// The `history` array of the document, element by element; anything that does not read is left out.
std::vector<ChangelogEntry> read_changelog_history(const json& document);
// The entries an update from `installed` to `offered` brings, in their order: nothing newer than
// the offered version; newer than the installed version, or, with nothing installed, exactly the
// offered version.
std::vector<ChangelogEntry> changelog_since(const std::vector<ChangelogEntry>& entries, std::string_view offered,
                                            const std::optional<std::string>& installed);

// The release notes between the installed version of the mod and the one on offer, newest first.
Result<std::vector<ChangelogEntry>> whats_new(AppState& state, CatalogState& catalog, std::string_view mod_id);
// {id} -> the list of ChangelogEntry.
Result<ordered_json> whats_new_command(AppState& state, CatalogState& catalog, const json& args);

// ---- application release notes ----

// One version of the application's release history.
struct AppHistoryEntry {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  bool operator==(const AppHistoryEntry&) const = default;
};

// Keys in the order version, date, notes.
ordered_json app_history_entry_json(const AppHistoryEntry& entry);

// history.json: an array of entries, read strictly; a single entry that does not fit (no string
// `version`, a value of another type, a key given twice) refuses the whole document.
Result<std::vector<AppHistoryEntry>> parse_app_history(std::string_view bytes);
// The entries after `running` up to and including `offered`, in their order.
std::vector<AppHistoryEntry> app_history_between(const std::vector<AppHistoryEntry>& entries, std::string_view running,
                                                 std::string_view offered);

// The release history of the application from the update base address, entries newer than the
// running build up to the offered one, newest first.
Result<std::vector<AppHistoryEntry>> app_whats_new(AppState& state, std::string_view offered);
// {offered} -> the list of AppHistoryEntry.
Result<ordered_json> app_whats_new_command(AppState& state, const json& args);

}  // namespace km
