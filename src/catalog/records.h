// The catalog's records as the whole application holds them: the catalog document, its mods, the
// release documents and their parts. Readers live in catalog/catalog_documents.h, the text writers in
// catalog/catalog_cache.h; both follow each record's field list in catalog/record_fields.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mod_id.h"

namespace km {

// Where a mod's in-game bug reports live.
struct BugSource {
  std::string file;
  std::string var;
  std::optional<std::string> ledger;
  bool operator==(const BugSource&) const = default;
};

// A catalog mod's fields, its id held as `Id`.
template <class Id>
struct BasicCatalogMod {
  Id id;
  std::string name;
  std::string description;
  std::optional<std::string> icon;
  std::string latest;
  std::optional<std::string> latest_beta;
  std::vector<std::string> folders;
  std::optional<std::string> toc;
  std::optional<std::string> homepage;
  std::vector<std::string> keep;
  std::vector<std::string> folder_patterns;
  std::optional<BugSource> bugs;
  std::map<std::string, std::string> seed_files;
  bool operator==(const BasicCatalogMod&) const = default;
};

// A mod as a catalog document or the offline cache lists it: its id is any text until the entry
// check (catalog/catalog.h) has seen it.
using ListedMod = BasicCatalogMod<std::string>;
// A mod that passed the entry check: its id is a plain name, the one form a path may be built from.
using CatalogMod = BasicCatalogMod<ModId>;

struct ComingSoon {
  std::string title;
  std::string icon;
  std::optional<std::string> tag;
  std::optional<std::string> text;
  std::optional<std::string> url;
  bool operator==(const ComingSoon&) const = default;
};

struct Catalog {
  uint32_t schema = 0;
  std::optional<std::string> updated;
  std::vector<ListedMod> mods;
  std::optional<ComingSoon> coming_soon;
};

struct OptionalFolder {
  std::string folder;
  std::string name;
  bool operator==(const OptionalFolder&) const = default;
};

struct CompanionBuild {
  std::string url;
  std::string sha256;
  std::string exe;
  std::vector<std::string> args;
  std::optional<uint64_t> size;
  bool operator==(const CompanionBuild&) const = default;
};

struct Companion {
  std::string version;
  std::string url;
  std::string sha256;
  std::string module;
  std::string min_python = "3.10";
  std::vector<std::string> args;
  std::string page = "http://127.0.0.1:8765";
  std::map<std::string, CompanionBuild> builds;
  bool operator==(const Companion&) const = default;
};

// One release of a mod. Owns its embedded beta release.
struct Latest {
  std::optional<std::string> id;
  std::string version;
  std::string url;
  std::string sha256;
  std::optional<uint64_t> size;
  std::optional<std::string> date;
  std::optional<std::string> changelog;
  std::optional<nlohmann::json> interface;
  std::optional<Companion> companion;
  std::optional<std::string> release_json;
  std::vector<OptionalFolder> optional;
  std::vector<std::string> folders;
  std::shared_ptr<const Latest> beta;  // immutable once read, so copies may share it

  bool operator==(const Latest& other) const;
};

inline bool Latest::operator==(const Latest& o) const {
  const bool beta_equal = (!beta && !o.beta) || (beta && o.beta && *beta == *o.beta);
  return id == o.id && version == o.version && url == o.url && sha256 == o.sha256 && size == o.size && date == o.date &&
         changelog == o.changelog && interface == o.interface && companion == o.companion &&
         release_json == o.release_json && optional == o.optional && folders == o.folders && beta_equal;
}

// The channel of a mod's chosen release.
enum class Channel { Stable, Beta };

// One loaded mod in the catalog's state: the mod as it passed the entry check, and its chosen release. The
// release is never changed in place (a new one replaces it), so copies of the entry and the rows of
// the load that read it share one.
struct CatalogEntry {
  CatalogMod m;
  std::shared_ptr<const Latest> latest;

  CatalogEntry(CatalogMod mod, std::shared_ptr<const Latest> release) : m(std::move(mod)), latest(std::move(release)) {}
  CatalogEntry(CatalogMod mod, std::optional<Latest> release)
      : m(std::move(mod)), latest(release ? std::make_shared<const Latest>(std::move(*release)) : nullptr) {}

  // The chosen release's companion; null without a release or a companion.
  const Companion* latest_companion() const {
    if (!latest) return nullptr;
    const std::optional<Companion>& companion = latest->companion;
    return companion ? &*companion : nullptr;
  }
};

}  // namespace km
