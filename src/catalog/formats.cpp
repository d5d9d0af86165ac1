/*
 * Turns the catalog and release documents from JSON into typed records, and holds two small
 * helpers for writing values out. Each record has a reader that binds keys to the fields of a
 * local object and returns it only when the whole read succeeded, so a failure deep inside, say in
 * one build of a release's companion, travels up through every enclosing reader. The readers work
 * on a Source, which lets text and an already parsed tree share the same rules. They check shape
 * only: ids, addresses, folders and checksums are stored as read.
 */
#include "catalog/formats.h"

#include <utility>

namespace km {

using jr::Presence;
using jr::Source;

namespace {

// Reads a list of records with `element`, appending to `target`.
template <class T>
auto list_of(std::vector<T>& target, Result<T> (*element)(Source&)) {
  // The returned function holds `target` by reference, so it may run only while that vector lives.
  // In the readers below it is used within the read_record call, while the local record still
  // exists.
  return [&target, element](Source& src) -> Status { return jr::read_list_into(src, target, element); };
}

// Collects the builds in a local map keyed by the document's own strings, so one unreadable build
// fails the whole map instead of just being left out.
Result<std::map<std::string, CompanionBuild>> read_builds(Source& src) {
  std::map<std::string, CompanionBuild> builds;
  KM_TRY(jr::read_map(src, [&](Source& s, std::string key) -> Status {
    KM_ASSIGN(CompanionBuild build, read_companion_build(s));
    builds[std::move(key)] = std::move(build);  // a key given twice keeps the later build
    return ok_status();
  }));
  return builds;
}

Result<json> read_interface(Source& src) { return jr::read_any(src); }

}  // namespace

Result<BugSource> read_bug_source(Source& src) {
  BugSource out;
  KM_TRY(jr::read_record(src, "BugSource", {
      {"file", Presence::Required, jr::into(out.file, jr::read_string)},
      {"var", Presence::Required, jr::into(out.var, jr::read_string)},
      {"ledger", Presence::Optional, jr::into(out.ledger, jr::read_string)},
  }));
  return out;
}

// An explicit null gives a successful result holding nothing, while a malformed value is an error.
// Null has to be taken first, because read_bug_source expects a record.
Result<std::optional<BugSource>> read_bugs_field(Source& src) {
  KM_ASSIGN(bool was_null, jr::take_null(src));
  if (was_null) return std::optional<BugSource>{};
  KM_ASSIGN(BugSource source, read_bug_source(src));
  return std::optional<BugSource>(std::move(source));
}

// `latest` and `latest_beta` are plain strings here, not nested release records; a release is read
// separately, by read_latest.
Result<CatalogMod> read_catalog_mod(Source& src) {
  CatalogMod out;
  KM_TRY(jr::read_record(src, "CatalogMod", {
      {"id", Presence::Required, jr::into(out.id, jr::read_string)},
      {"name", Presence::Required, jr::into(out.name, jr::read_string)},
      {"description", Presence::Defaulted, jr::into(out.description, jr::read_string)},
      {"icon", Presence::Optional, jr::into(out.icon, jr::read_string)},
      {"latest", Presence::Required, jr::into(out.latest, jr::read_string)},
      {"latest_beta", Presence::Optional, jr::into(out.latest_beta, jr::read_string)},
      {"folders", Presence::Required, jr::into(out.folders, jr::read_string_list)},
      {"toc", Presence::Optional, jr::into(out.toc, jr::read_string)},
      {"homepage", Presence::Optional, jr::into(out.homepage, jr::read_string)},
      {"keep", Presence::Defaulted, jr::into(out.keep, jr::read_string_list)},
      {"folder_patterns", Presence::Defaulted, jr::into(out.folder_patterns, jr::read_string_list)},
      {"bugs", Presence::Optional, jr::into(out.bugs, read_bugs_field)},
      {"seed_files", Presence::Defaulted, jr::into(out.seed_files, jr::read_string_map)},
  }));
  return out;
}

Result<ComingSoon> read_coming_soon(Source& src) {
  ComingSoon out;
  KM_TRY(jr::read_record(src, "ComingSoon", {
      {"title", Presence::Required, jr::into(out.title, jr::read_string)},
      {"icon", Presence::Required, jr::into(out.icon, jr::read_string)},
      {"tag", Presence::Optional, jr::into(out.tag, jr::read_string)},
      {"text", Presence::Optional, jr::into(out.text, jr::read_string)},
      {"url", Presence::Optional, jr::into(out.url, jr::read_string)},
  }));
  return out;
}

namespace {
Result<Catalog> read_catalog(Source& src) {
  Catalog out;
  KM_TRY(jr::read_record(src, "Catalog", {
      {"schema", Presence::Defaulted, jr::into(out.schema, jr::read_u32)},
      {"updated", Presence::Optional, jr::into(out.updated, jr::read_string)},
      {"mods", Presence::Required, list_of(out.mods, read_catalog_mod)},
      {"coming_soon", Presence::Optional, jr::into(out.coming_soon, read_coming_soon)},
  }));
  return out;
}
}  // namespace

// The callback fills `catalog`, but it is handed out only after read_document has succeeded too,
// so an error reported for the document as a whole discards even a fully read catalog.
Result<Catalog> parse_catalog(std::string_view bytes) {
  Catalog catalog;
  KM_TRY(jr::read_document(bytes, [&](Source& src) -> Status {
    KM_ASSIGN(catalog, read_catalog(src));
    return ok_status();
  }));
  return catalog;
}

Result<OptionalFolder> read_optional_folder(Source& src) {
  OptionalFolder out;
  KM_TRY(jr::read_record(src, "OptionalFolder", {
      {"folder", Presence::Required, jr::into(out.folder, jr::read_string)},
      {"name", Presence::Defaulted, jr::into(out.name, jr::read_string)},
  }));
  return out;
}

Result<CompanionBuild> read_companion_build(Source& src) {
  CompanionBuild out;
  KM_TRY(jr::read_record(src, "CompanionBuild", {
      {"url", Presence::Required, jr::into(out.url, jr::read_string)},
      {"sha256", Presence::Required, jr::into(out.sha256, jr::read_string)},
      {"exe", Presence::Required, jr::into(out.exe, jr::read_string)},
      {"args", Presence::Defaulted, jr::into(out.args, jr::read_string_list)},
      {"size", Presence::Optional, jr::into(out.size, jr::read_u64)},
  }));
  return out;
}

// `url` and `sha256` are required even when `builds` is given, so a companion described only
// through its builds fails to read.
Result<Companion> read_companion(Source& src) {
  Companion out;
  KM_TRY(jr::read_record(src, "Companion", {
      {"version", Presence::Required, jr::into(out.version, jr::read_string)},
      {"url", Presence::Required, jr::into(out.url, jr::read_string)},
      {"sha256", Presence::Required, jr::into(out.sha256, jr::read_string)},
      {"module", Presence::Required, jr::into(out.module, jr::read_string)},
      {"min_python", Presence::Defaulted, jr::into(out.min_python, jr::read_string)},
      {"args", Presence::Defaulted, jr::into(out.args, jr::read_string_list)},
      {"page", Presence::Defaulted, jr::into(out.page, jr::read_string)},
      {"builds", Presence::Defaulted, jr::into(out.builds, read_builds)},
  }));
  return out;
}

// Calls itself for `beta`, which is therefore held to the same required keys: a complete release
// with "beta": {"version": "1.3"} fails as a whole, because the inner record lacks `url` and
// `sha256`.
Result<Latest> read_latest(Source& src) {
  Latest out;
  KM_TRY(jr::read_record(src, "Latest", {
      {"id", Presence::Optional, jr::into(out.id, jr::read_string)},
      {"version", Presence::Required, jr::into(out.version, jr::read_string)},
      {"url", Presence::Required, jr::into(out.url, jr::read_string)},
      {"sha256", Presence::Required, jr::into(out.sha256, jr::read_string)},
      {"size", Presence::Optional, jr::into(out.size, jr::read_u64)},
      {"date", Presence::Optional, jr::into(out.date, jr::read_string)},
      {"changelog", Presence::Optional, jr::into(out.changelog, jr::read_string)},
      {"interface", Presence::Optional, jr::into(out.interface, read_interface)},
      {"companion", Presence::Optional, jr::into(out.companion, read_companion)},
      {"release_json", Presence::Optional, jr::into(out.release_json, jr::read_string)},
      {"optional", Presence::Defaulted, list_of(out.optional, read_optional_folder)},
      {"folders", Presence::Defaulted, jr::into(out.folders, jr::read_string_list)},
      {"beta", Presence::Optional,
       [&out](Source& s) -> Status {
         // Read into a local first, then moved behind a shared pointer, since a Latest cannot hold
         // another Latest by value. The pointer is to const, so holders share the beta without
         // changing it.
         KM_ASSIGN(Latest beta, read_latest(s));
         out.beta = std::make_shared<const Latest>(std::move(beta));
         return ok_status();
       }},
  }));
  return out;
}

Result<Latest> parse_latest(std::string_view text) {
  Latest release;
  KM_TRY(jr::read_document(text, [&](Source& src) -> Status {
    KM_ASSIGN(release, read_latest(src));
    return ok_status();
  }));
  return release;
}

Result<Latest> latest_from_value(const json& value) {
  jr::TreeSource src(value);
  return read_latest(src);
}

// ---- writers ----

ordered_json to_ordered(const json& value) {
  // The number kinds stay apart so that whole numbers remain exact: 18446744073709551615 fits
  // uint64_t, but is too large for int64_t and would be rounded as a double.
  switch (value.type()) {
    case json::value_t::object: {
      ordered_json out = ordered_json::object();
      // ordered_json keeps insertion order, so the keys come out in the order in which `value`
      // yields them, at every depth.
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case json::value_t::array: {
      ordered_json out = ordered_json::array();
      for (const json& element : value) out.push_back(to_ordered(element));
      return out;
    }
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_unsigned: return value.get<uint64_t>();
    case json::value_t::number_integer: return value.get<int64_t>();
    case json::value_t::number_float: return value.get<double>();
    default: return nullptr;
  }
}

// Whatever is not Beta is named "stable". The view points at a string literal, so it stays valid
// for the whole run.
std::string_view channel_name(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

}  // namespace km
