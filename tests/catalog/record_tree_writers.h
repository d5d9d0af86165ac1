// The catalog's records, the catalog rows and the load_catalog answer as JSON trees, keys in
// declared order. The application writes these records as text only (catalog/catalog_documents.h,
// catalog/catalog_rows.h); the trees are a second listing of the same keys, written apart from
// the text writers, so tests can compare the texts against them dumped compactly and walk them.
//
// Absent optional values come out as null, except in a release, whose `release_json` and `beta`
// are left out when absent and whose `optional` and `folders` are left out when empty. Maps come
// out in ascending key order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/catalog_documents.h"
#include "catalog/catalog_rows.h"
#include "catalog/records.h"
#include "core/json_read.h"

namespace km {

// "stable", "beta", or null when there is no channel.
inline ordered_json channel_to_json(const std::optional<Channel>& channel) {
  return channel ? ordered_json(std::string(channel_name(*channel))) : ordered_json(nullptr);
}

inline ordered_json companion_build_to_json(const CompanionBuild& build) {
  ordered_json out = ordered_json::object();
  out["url"] = build.url;
  out["sha256"] = build.sha256;
  out["exe"] = build.exe;
  out["args"] = build.args;
  out["size"] = value_or_null(build.size);
  return out;
}

inline ordered_json bug_source_to_json(const BugSource& source) {
  ordered_json out = ordered_json::object();
  out["file"] = source.file;
  out["var"] = source.var;
  out["ledger"] = value_or_null(source.ledger);
  return out;
}

// A listed mod or a checked one: both are written alike.
template <class Id>
ordered_json catalog_mod_to_json(const BasicCatalogMod<Id>& mod) {
  ordered_json out = ordered_json::object();
  out["id"] = std::string(std::string_view(mod.id));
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

inline ordered_json companion_to_json(const Companion& companion) {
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

inline ordered_json latest_to_json(const Latest& release) {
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

inline ordered_json coming_soon_to_json(const ComingSoon& announcement) {
  ordered_json out = ordered_json::object();
  out["title"] = announcement.title;
  out["icon"] = announcement.icon;
  out["tag"] = value_or_null(announcement.tag);
  out["text"] = value_or_null(announcement.text);
  out["url"] = value_or_null(announcement.url);
  return out;
}

// Null when there is none.
inline ordered_json coming_soon_to_json(const std::optional<ComingSoon>& announcement) {
  return announcement ? coming_soon_to_json(*announcement) : ordered_json(nullptr);
}

inline ordered_json catalog_row_to_json(const CatalogRow& row) {
  ordered_json out = ordered_json::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["description"] = row.description;
  out["icon"] = value_or_null(row.icon);
  out["homepage"] = value_or_null(row.homepage);
  out["folders"] = row.folders;
  out["installed_version"] = value_or_null(row.installed_version);
  out["latest"] = row.latest ? latest_to_json(*row.latest) : ordered_json(nullptr);
  out["latest_error"] = value_or_null(row.latest_error);
  out["update_available"] = row.update_available;
  out["channel"] = channel_to_json(row.channel);
  out["beta_on"] = row.beta_on;
  out["installed_newer"] = row.installed_newer;
  out["installed_channel"] = channel_to_json(row.installed_channel);
  ordered_json parts = ordered_json::array();
  for (const OptionalPartRow& part : row.optional)
    parts.push_back(ordered_json::array({part.folder, part.name, part.on, part.present}));
  out["optional"] = std::move(parts);
  out["backup_version"] = value_or_null(row.backup_version);
  out["backup_is_uninstall"] = row.backup_is_uninstall;
  out["has_companion"] = row.has_companion;
  return out;
}

inline ordered_json catalog_reply_to_json(const CatalogReply& reply) {
  ordered_json out = ordered_json::object();
  ordered_json mods = ordered_json::array();
  for (const CatalogRow& row : reply.mods) mods.push_back(catalog_row_to_json(row));
  out["mods"] = std::move(mods);
  ordered_json skipped = ordered_json::array();
  for (const std::string& text : reply.skipped) skipped.push_back(text);
  out["skipped"] = std::move(skipped);
  out["coming_soon"] = coming_soon_to_json(reply.coming_soon);
  out["offline"] = value_or_null(reply.offline);
  out["cached_at"] = value_or_null(reply.cached_at);
  return out;
}

}  // namespace km
