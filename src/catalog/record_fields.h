// Each catalog record's keys, listed once (core/field_list.h). The record readers
// (catalog/catalog_documents.cpp) and the text writers (catalog/catalog_cache.cpp) both walk these lists, so
// a key's name, its place in the order, whether it may be missing and whether it is written when
// empty live in one place; how a value is read or written follows from its member's type, beside
// each walker.
#pragma once

#include <type_traits>

#include "catalog/records.h"
#include "core/field_list.h"

namespace km::record_fields {

constexpr auto fields_of(std::type_identity<BugSource>) {
  return record("BugSource", field("file", Required, &BugSource::file), field("var", Required, &BugSource::var),
                field("ledger", Optional, &BugSource::ledger));
}

// A listed mod and a checked one share their keys: the cache writes a checked mod as the catalog
// listed it, and reads it back as a listed one.
template <class Id>
constexpr auto fields_of(std::type_identity<BasicCatalogMod<Id>>) {
  using Mod = BasicCatalogMod<Id>;
  return record("CatalogMod", field("id", Required, &Mod::id), field("name", Required, &Mod::name),
                field("description", Defaulted, &Mod::description), field("icon", Optional, &Mod::icon),
                field("latest", Required, &Mod::latest), field("latest_beta", Optional, &Mod::latest_beta),
                field("folders", Required, &Mod::folders), field("toc", Optional, &Mod::toc),
                field("homepage", Optional, &Mod::homepage), field("keep", Defaulted, &Mod::keep),
                field("folder_patterns", Defaulted, &Mod::folder_patterns), field("bugs", Optional, &Mod::bugs),
                field("seed_files", Defaulted, &Mod::seed_files));
}

constexpr auto fields_of(std::type_identity<ComingSoon>) {
  return record("ComingSoon", field("title", Required, &ComingSoon::title), field("icon", Required, &ComingSoon::icon),
                field("tag", Optional, &ComingSoon::tag), field("text", Optional, &ComingSoon::text),
                field("url", Optional, &ComingSoon::url));
}

// Read only: the application never writes a catalog document.
constexpr auto fields_of(std::type_identity<Catalog>) {
  return record("Catalog", field("schema", Defaulted, &Catalog::schema), field("updated", Optional, &Catalog::updated),
                field("mods", Required, &Catalog::mods), field("coming_soon", Optional, &Catalog::coming_soon));
}

constexpr auto fields_of(std::type_identity<OptionalFolder>) {
  return record("OptionalFolder", field("folder", Required, &OptionalFolder::folder),
                field("name", Defaulted, &OptionalFolder::name));
}

constexpr auto fields_of(std::type_identity<CompanionBuild>) {
  return record("CompanionBuild", field("url", Required, &CompanionBuild::url),
                field("sha256", Required, &CompanionBuild::sha256), field("exe", Required, &CompanionBuild::exe),
                field("args", Defaulted, &CompanionBuild::args), field("size", Optional, &CompanionBuild::size));
}

constexpr auto fields_of(std::type_identity<Companion>) {
  return record("Companion", field("version", Required, &Companion::version), field("url", Required, &Companion::url),
                field("sha256", Required, &Companion::sha256), field("module", Required, &Companion::module),
                field("min_python", Defaulted, &Companion::min_python), field("args", Defaulted, &Companion::args),
                field("page", Defaulted, &Companion::page), field("builds", Defaulted, &Companion::builds));
}

constexpr auto fields_of(std::type_identity<Latest>) {
  return record("Latest", field("id", Optional, &Latest::id), field("version", Required, &Latest::version),
                field("url", Required, &Latest::url), field("sha256", Required, &Latest::sha256),
                field("size", Optional, &Latest::size), field("date", Optional, &Latest::date),
                field("changelog", Optional, &Latest::changelog), field("interface", Optional, &Latest::interface),
                field("companion", Optional, &Latest::companion),
                field("release_json", Optional, &Latest::release_json, Written::UnlessEmpty),
                field("optional", Defaulted, &Latest::optional, Written::UnlessEmpty),
                field("folders", Defaulted, &Latest::folders, Written::UnlessEmpty),
                field("beta", Optional, &Latest::beta, Written::UnlessEmpty));
}

// The fields of `Record`, as a constant.
template <class Record>
inline constexpr auto kFieldsOf = fields_of(std::type_identity<Record>{});

}  // namespace km::record_fields
