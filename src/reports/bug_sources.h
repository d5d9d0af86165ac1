// Where a catalog mod's in-game bug reports live (its `BugSource`: a SavedVariables file and the
// variable in it), which of the game's files hold them, and which report ids were already sent:
// this application's own record `bugs-sent.json` in the data folder, and an optional ledger that
// another program keeps and this application only reads.
//
// None of these operations fails: a missing or damaged record or ledger counts as nothing sent.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.h"

namespace km {

// This application's record of sent report ids, in the data folder: {"ids": [...]}.
inline constexpr std::string_view kSentFileName = "bugs-sent.json";
// The ledger of the mod "quorral" when the catalog names no bug source for it.
inline constexpr std::string_view kQuorralModId = "quorral";
inline constexpr std::string_view kQuorralLedger = "~/.kelvors-quorral/bugs-sent.json";

// The catalog's `bugs` when given; else "{base}.lua" / "{base}Bugs" with the base the mod's `toc`,
// else its first folder; none when it has neither.
std::optional<BugSource> bug_source_for(const CatalogMod& mod);

// True when `file` and `var` are plain names (ASCII letters, digits, ".", "-", "_", no "..") and
// `file` ends in ".lua", so that they may be joined into paths.
bool bug_source_is_safe(const BugSource& source);

// Every account's copy of the file: {flavor}/WTF/Account/{account}/SavedVariables/{file_name} when
// it is a regular file (links followed), in byte order of the account names. Folders that cannot
// be listed and entries that cannot be read give nothing.
std::vector<std::filesystem::path> saved_variables_files(const std::filesystem::path& flavor_dir,
                                                         std::string_view file_name);

// The ids of a `bugs-sent.json`: an object whose `ids` (given once) is an array of strings, with
// only white space after it. Anything else, or a file that cannot be read, gives the empty set.
std::set<std::string> read_sent_file(const std::filesystem::path& path);

// The file a catalog ledger value names: "~/" + rest from HOME, "%APPDATA%/" + rest from APPDATA.
// The rest must be a relative path of plain components ending in ".json" (a downloaded catalog
// must not pick an arbitrary local file to read). None otherwise, and when the variable is unset.
std::optional<std::filesystem::path> ledger_path(std::string_view ledger);

// The string elements of the ledger's `sent` array; the empty set for anything else.
std::set<std::string> ledger_sent_ids(std::string_view ledger);

// `bugs-sent.json` of the data folder, joined with the source's ledger when it names one.
std::set<std::string> sent_report_ids(const std::filesystem::path& data_dir, const BugSource& source);

}  // namespace km
