// A record's fields, listed once, for its reader and its writer alike: each field's name, its place
// in the order (of the array form and of every written object), whether it may be missing, when it
// is written and, for a field that only some records of a kind hold, which records hold it. How a
// value is read or written follows from its member's type, beside each walker.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_read.h"

namespace km::record_fields {

// Whether the writer writes a field whose value is none, empty or false.
enum class Written : uint8_t {
  Always,       // always; none as null
  UnlessEmpty,  // left out when none, empty or false
};

template <class Record, class Member>
struct Field {
  std::string_view name;
  jr::Presence presence;
  Member Record::*member;
  Written written = Written::Always;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, jr::Presence presence, Member Record::*member,
                                      Written written = Written::Always) {
  return {name, presence, member, written};
}

// A field that only some records of a kind hold (a file step's source, say, which the step's kind
// decides), those that `held_by` accepts: written only for those; read from any record, and
// dropped as read from one that does not hold it. Required, it must be given, and not as null, in
// every record that holds it. A field of its own type, so that records without such fields pay
// nothing for them.
template <class Record, class Member>
struct HeldField : Field<Record, Member> {
  bool (*held_by)(const Record&);
};

template <class Record, class Member>
constexpr HeldField<Record, Member> field_held_by(bool (*held_by)(const Record&), std::string_view name,
                                                  jr::Presence presence, Member Record::*member) {
  return {{name, presence, member, Written::Always}, held_by};
}

// The formatter of Debian 12 (clang-format 14) breaks C++20 requires clauses apart, so the
// templates that have one are kept as written.
// clang-format off
template <class F>
concept Held = requires(const F& f) { f.held_by; };
// clang-format on

// A record's name (as its errors give it) and its fields in declared order.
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

// The values a field marked Written::UnlessEmpty may hold: only these can be left out.
// clang-format off
template <class T>
bool none_or_empty(const std::optional<T>& value) { return !value; }
template <class T>
bool none_or_empty(const std::shared_ptr<T>& value) { return !value; }
template <class T>
bool none_or_empty(const std::vector<T>& values) { return values.empty(); }
template <class T>
  requires std::same_as<T, bool>
bool none_or_empty(T value) { return !value; }
// clang-format on

namespace detail {
// A field's reader: one type per kind of value, not per field, so every field of a kind shares one
// small reading function.
template <class ReadValue, class Member>
struct FieldReader {
  const ReadValue* read_value;
  Member* target;
  Status operator()(jr::Source& src) const { return (*read_value)(src, *target); }
};
// A reader that holds nothing (a plain function) is made where it is called.
// clang-format off
template <class ReadValue, class Member>
  requires(std::is_empty_v<ReadValue> && std::is_default_constructible_v<ReadValue>)
struct FieldReader<ReadValue, Member> {
  FieldReader(const ReadValue*, Member* member) : target(member) {}
  Member* target;
  Status operator()(jr::Source& src) const { return ReadValue{}(src, *target); }
};
// clang-format on

// The same, for a record with held fields: it notes the field as given.
template <class ReadValue, class Member>
struct NotedFieldReader {
  const ReadValue* read_value;
  Member* target;
  uint64_t* given;
  uint64_t bit;
  Status operator()(jr::Source& src) const {
    *given |= bit;
    return (*read_value)(src, *target);
  }
};

// A held field may be missing from the records that do not hold it: its presence is checked once
// the record is read.
template <class F>
constexpr jr::Presence read_presence(const F& f) {
  if constexpr (Held<F>) return f.presence == jr::Presence::Required ? jr::Presence::Optional : f.presence;
  return f.presence;
}

// The member of `out` that the field at `Place` names.
template <size_t Place, class Record, class... Fields>
auto& member_at(Record& out, const RecordFields<Fields...>& list) {
  return out.*std::get<Place>(list.fields).member;
}

template <class Record, class... Fields, class ReadValue, size_t... Place>
Status read_values(jr::Source& src, Record& out, const RecordFields<Fields...>& list, const ReadValue& read_value,
                   uint64_t& given, std::index_sequence<Place...>) {
  if constexpr ((Held<Fields> || ...)) {
    return jr::read_record(
        src, list.name,
        {jr::Field{std::get<Place>(list.fields).name, read_presence(std::get<Place>(list.fields)),
                   NotedFieldReader<ReadValue, std::remove_reference_t<decltype(member_at<Place>(out, list))>>{
                       &read_value, &member_at<Place>(out, list), &given, uint64_t{1} << Place}}...});
  } else {
    return jr::read_record(
        src, list.name,
        {jr::Field{std::get<Place>(list.fields).name, std::get<Place>(list.fields).presence,
                   FieldReader<ReadValue, std::remove_reference_t<decltype(member_at<Place>(out, list))>>{
                       &read_value, &member_at<Place>(out, list)}}...});
  }
}
}  // namespace detail

// Reads one record by its field list into `out`. `read_value(src, member)` reads one present,
// non-null value into a member (the record reader takes null for an optional field itself).
// `complete(out)` then finishes what the values alone do not settle (it may refuse the record);
// last, each held field is dropped from a record that does not hold it, and a required one that a
// record holding it lacks is "missing field `name`".
template <class Record, class... Fields, class ReadValue, class Complete>
Status read_fields(jr::Source& src, Record& out, const RecordFields<Fields...>& list, const ReadValue& read_value,
                   const Complete& complete) {
  static_assert(sizeof...(Fields) <= 64, "one bit of `given` per field");
  uint64_t given = 0;  // the fields read, by their place (noted for records with held fields only)
  KM_TRY(detail::read_values(src, out, list, read_value, given, std::index_sequence_for<Fields...>{}));
  KM_TRY(complete(out));
  if constexpr ((Held<Fields> || ...)) {
    Status held = ok_status();
    size_t place = 0;
    std::apply(
        [&](const auto&... field) {
          const auto settle = [&](const auto& f) {
            if constexpr (Held<std::remove_cvref_t<decltype(f)>>) {
              if (held.ok() && !f.held_by(out)) {
                out.*f.member = std::remove_cvref_t<decltype(out.*f.member)>{};
              } else if (held.ok() && f.presence == jr::Presence::Required && !(given & (uint64_t{1} << place))) {
                held = err(src.located("missing field `" + std::string(f.name) + "`"));
              }
            }
            ++place;
          };
          (settle(field), ...);
        },
        list.fields);
    return held;
  } else {
    return ok_status();
  }
}

template <class Record, class... Fields, class ReadValue>
Status read_fields(jr::Source& src, Record& out, const RecordFields<Fields...>& list, const ReadValue& read_value) {
  if constexpr ((Held<Fields> || ...)) {
    return read_fields(src, out, list, read_value, [](const Record&) { return ok_status(); });
  } else {
    uint64_t given = 0;
    return detail::read_values(src, out, list, read_value, given, std::index_sequence_for<Fields...>{});
  }
}

// Writes one record as an object by its field list; `to_json(value)` gives a member's value.
template <class Record, class... Fields, class ToJson>
ordered_json fields_to_json(const Record& record, const RecordFields<Fields...>& list, const ToJson& to_json) {
  ordered_json out = ordered_json::object();
  std::apply(
      [&](const auto&... field) {
        const auto write_field = [&](const auto& f) {
          if constexpr (Held<std::remove_cvref_t<decltype(f)>>) {
            if (!f.held_by(record)) return;
          }
          const auto& value = record.*f.member;
          if constexpr (requires { none_or_empty(value); }) {
            if (f.written == Written::UnlessEmpty && none_or_empty(value)) return;
          }
          out[std::string(f.name)] = to_json(value);
        };
        (write_field(field), ...);
      },
      list.fields);
  return out;
}

}  // namespace km::record_fields
