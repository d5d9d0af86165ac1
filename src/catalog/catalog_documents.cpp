/*
 * Turns JSON text or an already-read tree into catalog and release records, and holds two helpers
 * for writing them back. Each record reader hands its type's field list to one template, which
 * picks a read_value overload by the type of each member. Overloads for nested records call the
 * record readers again, so control descends through the document until plain values are reached.
 * Errors travel back up as Result or Status, and a caller gets either a whole record or an error.
 * No state is shared between calls.
 */
#include "catalog/catalog_documents.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "catalog/record_fields.h"

namespace km {

using jr::Source;

namespace {

// How a value is read, by its member's type. Each consumes exactly one present, non-null value (the
// record reader takes null for an optional field itself) and stores it in the target.
Status read_value(Source& src, std::string& target);
// These overloads are declared ahead of the template because its unqualified call would not find
// ones declared after it: argument-dependent lookup does not search this unnamed namespace.
Status read_value(Source& src, std::optional<std::string>& target);
Status read_value(Source& src, uint32_t& target);
Status read_value(Source& src, std::optional<uint64_t>& target);
Status read_value(Source& src, std::vector<std::string>& target);
Status read_value(Source& src, std::map<std::string, std::string>& target);
Status read_value(Source& src, std::optional<json>& target);
Status read_value(Source& src, std::optional<BugSource>& target);
Status read_value(Source& src, std::optional<ComingSoon>& target);
Status read_value(Source& src, std::optional<Companion>& target);
Status read_value(Source& src, std::map<std::string, CompanionBuild>& target);
Status read_value(Source& src, std::vector<ListedMod>& target);
Status read_value(Source& src, std::vector<OptionalFolder>& target);
Status read_value(Source& src, std::shared_ptr<const Latest>& target);

// Reads one `Record` by its field list (catalog/record_fields.h).
template <class Record>
Result<Record> read_fields(Source& src) {
  // Starts from a default record, so a member that the reader does not store into keeps its
  // default value.
  Record out;
  // The generic lambda is instantiated for each member type, which is where the overload is
  // chosen. A new member type in a field list needs a read_value overload of its own.
  KM_TRY(record_fields::read_fields(src, out, record_fields::kFieldsOf<Record>,
                                    [](Source& s, auto& target) { return read_value(s, target); }));
  return out;
}

Status read_value(Source& src, std::string& target) { return jr::into(target, jr::read_string)(src); }
Status read_value(Source& src, std::optional<std::string>& target) { return jr::into(target, jr::read_string)(src); }
Status read_value(Source& src, uint32_t& target) { return jr::into(target, jr::read_u32)(src); }
Status read_value(Source& src, std::optional<uint64_t>& target) { return jr::into(target, jr::read_u64)(src); }
Status read_value(Source& src, std::vector<std::string>& target) { return jr::into(target, jr::read_string_list)(src); }
Status read_value(Source& src, std::map<std::string, std::string>& target) {
  return jr::into(target, jr::read_string_map)(src);
}
Status read_value(Source& src, std::optional<json>& target) { return jr::into(target, jr::read_any)(src); }
// Goes through read_bugs_field rather than read_bug_source, so the null rule for this key stays in
// one place.
Status read_value(Source& src, std::optional<BugSource>& target) { return jr::into(target, read_bugs_field)(src); }
Status read_value(Source& src, std::optional<ComingSoon>& target) { return jr::into(target, read_coming_soon)(src); }
Status read_value(Source& src, std::optional<Companion>& target) { return jr::into(target, read_companion)(src); }

// The build is read before the map is touched, so a build that fails to read leaves no empty entry
// under its key.
Status read_value(Source& src, std::map<std::string, CompanionBuild>& target) {
  return jr::read_map(src, [&](Source& s, std::string key) -> Status {
    KM_ASSIGN(CompanionBuild build, read_companion_build(s));
    target[std::move(key)] = std::move(build);  // a key given twice keeps the later build
    return ok_status();
  });
}

Status read_value(Source& src, std::vector<ListedMod>& target) {
  return jr::read_list_into(src, target, read_catalog_mod);
}
Status read_value(Source& src, std::vector<OptionalFolder>& target) {
  return jr::read_list_into(src, target, read_optional_folder);
}

// A release can hold a beta that is itself a release, so read_latest and this overload call each
// other, one level for each nested beta. The pointer lets the type contain itself, and the pointee
// is const because copies of the release share it.
Status read_value(Source& src, std::shared_ptr<const Latest>& target) {
  KM_ASSIGN(Latest beta, read_latest(src));
  target = std::make_shared<const Latest>(std::move(beta));
  return ok_status();
}

}  // namespace

Result<BugSource> read_bug_source(Source& src) { return read_fields<BugSource>(src); }

Result<std::optional<BugSource>> read_bugs_field(Source& src) {
  // take_null has to come first: read_bug_source expects a record and has no case for null.
  KM_ASSIGN(bool was_null, jr::take_null(src));
  if (was_null) return std::optional<BugSource>{};
  KM_ASSIGN(BugSource source, read_bug_source(src));
  return std::optional<BugSource>(std::move(source));
}

Result<ListedMod> read_catalog_mod(Source& src) { return read_fields<ListedMod>(src); }

Result<ComingSoon> read_coming_soon(Source& src) { return read_fields<ComingSoon>(src); }

namespace {
Result<Catalog> read_catalog(Source& src) { return read_fields<Catalog>(src); }
}  // namespace

// The callback can return only a Status, so the record is carried out through the captured local.
// It is returned only if read_document succeeds as a whole; otherwise KM_TRY returns the error and
// the local is dropped.
Result<Catalog> parse_catalog(std::string_view bytes) {
  Catalog catalog;
  KM_TRY(jr::read_document(bytes, [&](Source& src) -> Status {
    KM_ASSIGN(catalog, read_catalog(src));
    return ok_status();
  }));
  return catalog;
}

Result<OptionalFolder> read_optional_folder(Source& src) { return read_fields<OptionalFolder>(src); }

Result<CompanionBuild> read_companion_build(Source& src) { return read_fields<CompanionBuild>(src); }

Result<Companion> read_companion(Source& src) { return read_fields<Companion>(src); }

Result<Latest> read_latest(Source& src) { return read_fields<Latest>(src); }

// Works like parse_catalog, with a single release as the whole document.
Result<Latest> parse_latest(std::string_view text) {
  Latest release;
  KM_TRY(jr::read_document(text, [&](Source& src) -> Status {
    KM_ASSIGN(release, read_latest(src));
    return ok_status();
  }));
  return release;
}

// Wraps the tree as a token source so that read_latest applies the same field rules to it as to
// text.
Result<Latest> latest_from_value(const json& value) {
  jr::TreeSource src(value);
  return read_latest(src);
}

// ---- writers ----

ordered_json to_ordered(const json& value) {
  // Rebuilds the value recursively. Only objects change order: json iterates its keys sorted while
  // ordered_json keeps insertion order, so {"b":1,"a":2} comes out with a before b. Array elements
  // keep their places.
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
    // Unsigned and signed integers are kept apart because neither type holds the other's range:
    // 18446744073709551615 fits only uint64_t and -1 only int64_t.
    case json::value_t::number_unsigned: return value.get<uint64_t>();
    case json::value_t::number_integer: return value.get<int64_t>();
    case json::value_t::number_float: return value.get<double>();
    // Null lands here, as do the library's binary and discarded kinds, which therefore come out as
    // null.
    default: return nullptr;
  }
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view channel_name(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

}  // namespace km
