// Each catalog record's keys, listed once. The record readers (catalog/formats.cpp) and the text
// writers (catalog/catalog_cache.cpp) both walk these lists, so a key's name, its place in the
// order, whether it may be missing and whether it is written when empty live in one place; how a
// value is read or written follows from its member's type, beside each walker.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "catalog/records.h"
#include "core/json_read.h"

namespace km::record_fields {

// Whether the writer writes a field whose value is none or empty.
enum class Written : uint8_t {
  Always,       // always; none as null
  UnlessEmpty,  // left out when none or empty
};

template <class Record, class Member>
struct Field {
  std::string_view name;
  jr::Presence presence;
  Member Record::*member;
  Written written;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, jr::Presence presence, Member Record::*member,
                                      Written written = Written::Always) {
  return {name, presence, member, written};
}

// A record's name (as its errors give it) and its fields in declared order: the order of the
// array form and of every written object.
template <class... Fields>
struct RecordFields {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr RecordFields<Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>{fields...}};
}

using enum jr::Presence;

constexpr auto fields_of(std::type_identity<BugSource>) {
  return record("BugSource",
                field("file", Required, &BugSource::file),
                field("var", Required, &BugSource::var),
                field("ledger", Optional, &BugSource::ledger));
}

constexpr auto fields_of(std::type_identity<CatalogMod>) {
  return record("CatalogMod",
                field("id", Required, &CatalogMod::id),
                field("name", Required, &CatalogMod::name),
                field("description", Defaulted, &CatalogMod::description),
                field("icon", Optional, &CatalogMod::icon),
                field("latest", Required, &CatalogMod::latest),
                field("latest_beta", Optional, &CatalogMod::latest_beta),
                field("folders", Required, &CatalogMod::folders),
                field("toc", Optional, &CatalogMod::toc),
                field("homepage", Optional, &CatalogMod::homepage),
                field("keep", Defaulted, &CatalogMod::keep),
                field("folder_patterns", Defaulted, &CatalogMod::folder_patterns),
                field("bugs", Optional, &CatalogMod::bugs),
                field("seed_files", Defaulted, &CatalogMod::seed_files));
}

constexpr auto fields_of(std::type_identity<ComingSoon>) {
  return record("ComingSoon",
                field("title", Required, &ComingSoon::title),
                field("icon", Required, &ComingSoon::icon),
                field("tag", Optional, &ComingSoon::tag),
                field("text", Optional, &ComingSoon::text),
                field("url", Optional, &ComingSoon::url));
}

// Read only: the application never writes a catalog document.
constexpr auto fields_of(std::type_identity<Catalog>) {
  return record("Catalog",
                field("schema", Defaulted, &Catalog::schema),
                field("updated", Optional, &Catalog::updated),
                field("mods", Required, &Catalog::mods),
                field("coming_soon", Optional, &Catalog::coming_soon));
}

constexpr auto fields_of(std::type_identity<OptionalFolder>) {
  return record("OptionalFolder",
                field("folder", Required, &OptionalFolder::folder),
                field("name", Defaulted, &OptionalFolder::name));
}

constexpr auto fields_of(std::type_identity<CompanionBuild>) {
  return record("CompanionBuild",
                field("url", Required, &CompanionBuild::url),
                field("sha256", Required, &CompanionBuild::sha256),
                field("exe", Required, &CompanionBuild::exe),
                field("args", Defaulted, &CompanionBuild::args),
                field("size", Optional, &CompanionBuild::size));
}

constexpr auto fields_of(std::type_identity<Companion>) {
  return record("Companion",
                field("version", Required, &Companion::version),
                field("url", Required, &Companion::url),
                field("sha256", Required, &Companion::sha256),
                field("module", Required, &Companion::module),
                field("min_python", Defaulted, &Companion::min_python),
                field("args", Defaulted, &Companion::args),
                field("page", Defaulted, &Companion::page),
                field("builds", Defaulted, &Companion::builds));
}

constexpr auto fields_of(std::type_identity<Latest>) {
  return record("Latest",
                field("id", Optional, &Latest::id),
                field("version", Required, &Latest::version),
                field("url", Required, &Latest::url),
                field("sha256", Required, &Latest::sha256),
                field("size", Optional, &Latest::size),
                field("date", Optional, &Latest::date),
                field("changelog", Optional, &Latest::changelog),
                field("interface", Optional, &Latest::interface),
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
