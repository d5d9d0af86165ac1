#include "catalog/formats.h"

#include <utility>

namespace km {

using jr::Presence;
using jr::Source;

namespace {

// Reads a list of records with `element`, appending to `target`.
template <class T>
auto list_of(std::vector<T>& target, Result<T> (*element)(Source&)) {
  return [&target, element](Source& src) -> Status { return jr::read_list_into(src, target, element); };
}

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

Result<std::optional<BugSource>> read_bugs_field(Source& src) {
  KM_ASSIGN(bool was_null, jr::take_null(src));
  if (was_null) return std::optional<BugSource>{};
  KM_ASSIGN(BugSource source, read_bug_source(src));
  return std::optional<BugSource>(std::move(source));
}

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
  switch (value.type()) {
    case json::value_t::object: {
      ordered_json out = ordered_json::object();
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

namespace {
ordered_json companion_build_to_json(const CompanionBuild& build) {
  ordered_json out = ordered_json::object();
  out["url"] = build.url;
  out["sha256"] = build.sha256;
  out["exe"] = build.exe;
  out["args"] = build.args;
  out["size"] = value_or_null(build.size);
  return out;
}
}  // namespace

ordered_json bug_source_to_json(const BugSource& source) {
  ordered_json out = ordered_json::object();
  out["file"] = source.file;
  out["var"] = source.var;
  out["ledger"] = value_or_null(source.ledger);
  return out;
}

ordered_json catalog_mod_to_json(const CatalogMod& mod) {
  ordered_json out = ordered_json::object();
  out["id"] = mod.id;
  out["name"] = mod.name;
  out["description"] = mod.description;
  out["icon"] = value_or_null(mod.icon);
  out["latest"] = mod.latest;
  out["latest_beta"] = value_or_null(mod.latest_beta);
  out["folders"] = mod.folders;
  out["toc"] = value_or_null(mod.toc);
  out["homepage"] = value_or_null(mod.homepage);
  out["keep"] = mod.keep;
  out["folder_patterns"] = mod.folder_patterns;
  out["bugs"] = mod.bugs ? bug_source_to_json(*mod.bugs) : ordered_json(nullptr);
  ordered_json seeds = ordered_json::object();
  for (const auto& [key, contents] : mod.seed_files) seeds[key] = contents;  // std::map: ascending keys
  out["seed_files"] = std::move(seeds);
  return out;
}

ordered_json companion_to_json(const Companion& companion) {
  ordered_json out = ordered_json::object();
  out["version"] = companion.version;
  out["url"] = companion.url;
  out["sha256"] = companion.sha256;
  out["module"] = companion.module;
  out["min_python"] = companion.min_python;
  out["args"] = companion.args;
  out["page"] = companion.page;
  ordered_json builds = ordered_json::object();
  for (const auto& [key, build] : companion.builds) builds[key] = companion_build_to_json(build);
  out["builds"] = std::move(builds);
  return out;
}

ordered_json latest_to_json(const Latest& release) {
  ordered_json out = ordered_json::object();
  out["id"] = value_or_null(release.id);
  out["version"] = release.version;
  out["url"] = release.url;
  out["sha256"] = release.sha256;
  out["size"] = value_or_null(release.size);
  out["date"] = value_or_null(release.date);
  out["changelog"] = value_or_null(release.changelog);
  out["interface"] = release.interface ? to_ordered(*release.interface) : ordered_json(nullptr);
  out["companion"] = release.companion ? companion_to_json(*release.companion) : ordered_json(nullptr);
  if (release.release_json) out["release_json"] = *release.release_json;
  if (!release.optional.empty()) {
    ordered_json parts = ordered_json::array();
    for (const OptionalFolder& part : release.optional) {
      ordered_json element = ordered_json::object();
      element["folder"] = part.folder;
      element["name"] = part.name;
      parts.push_back(std::move(element));
    }
    out["optional"] = std::move(parts);
  }
  if (!release.folders.empty()) out["folders"] = release.folders;
  if (release.beta) out["beta"] = latest_to_json(*release.beta);
  return out;
}

ordered_json coming_soon_to_json(const ComingSoon& announcement) {
  ordered_json out = ordered_json::object();
  out["title"] = announcement.title;
  out["icon"] = announcement.icon;
  out["tag"] = value_or_null(announcement.tag);
  out["text"] = value_or_null(announcement.text);
  out["url"] = value_or_null(announcement.url);
  return out;
}

ordered_json coming_soon_to_json(const std::optional<ComingSoon>& announcement) {
  return announcement ? coming_soon_to_json(*announcement) : ordered_json(nullptr);
}

std::string_view channel_name(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

ordered_json channel_to_json(const std::optional<Channel>& channel) {
  return channel ? ordered_json(std::string(channel_name(*channel))) : ordered_json(nullptr);
}

}  // namespace km
