// Readers and writers of the catalog document, the release documents and their records.
//
// Readers follow the strict record rules of core/json_read.h (object or array form, unknown keys
// skipped, duplicates and missing required keys rejected, null only for optional fields); any error
// rejects the whole document. Text readers add " at line L column C"; tree readers add no position.
//
// The records are written as text (catalog/catalog_cache.h): each record's keys in declared order.
// Absent optional values are written as null, except in a release, whose `release_json` and `beta`
// are left out when absent and whose `optional` and `folders` are left out when empty. Maps come
// out in ascending key order.
#pragma once

#include <optional>
#include <string_view>

#include "catalog/records.h"
#include "core/json_read.h"
#include "core/result.h"

namespace km {

// The catalog document: exactly one `Catalog` value with only white space around it.
Result<Catalog> parse_catalog(std::string_view bytes);

// A whole release document read straight from text (the separate beta document).
Result<Latest> parse_latest(std::string_view text);
// A release read from an already-read tree (the document at a mod's `latest`). Duplicate keys have
// already collapsed to their last value in the tree.
Result<Latest> latest_from_value(const json& value);

// Record readers on any token source (text or tree); each reads exactly one value.
Result<ListedMod> read_catalog_mod(jr::Source& src);
Result<ComingSoon> read_coming_soon(jr::Source& src);
Result<Latest> read_latest(jr::Source& src);
Result<OptionalFolder> read_optional_folder(jr::Source& src);
Result<Companion> read_companion(jr::Source& src);
Result<CompanionBuild> read_companion_build(jr::Source& src);
Result<BugSource> read_bug_source(jr::Source& src);
// The `bugs` key of a mod: null gives none, anything else must be a `BugSource`.
Result<std::optional<BugSource>> read_bugs_field(jr::Source& src);

// "stable" or "beta".
std::string_view channel_name(Channel channel);

// The free-form tree in ascending key order, as the writers emit it.
ordered_json to_ordered(const json& value);

}  // namespace km
