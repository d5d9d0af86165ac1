// Strict record reading. Every record of the application (settings, catalog, release, cache, meta,
// report records) is read by one set of rules, written once here:
//   - object form: keys matched exactly, in any order; unknown keys skipped with their value; a known
//     key given twice is "duplicate field `k`"; when the object ends, the first missing required key
//     (in declaration order) is "missing field `k`";
//   - array form: the field values in declaration order; it may stop early when every later field is
//     optional or defaulted ("invalid length N, expected struct X with M elements" otherwise, N being
//     the position of the first missing required field, counted from 0); more elements than fields
//     is "invalid length N, expected struct X with M elements", N being the number given;
//   - null is accepted only for optional fields;
//   - records, lists and trees nest at most kMaxDepth levels ("recursion limit exceeded");
//   - any error rejects the whole document.
//
// Records are read from the token sources of core/json_tape.h.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_tape.h"
#include "core/result.h"

namespace km {

// An optional value as records write it: the value, or null when there is none.
template <class T>
ordered_json value_or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A value already written as compact JSON text (objects with their keys in the order they were
// written), handed on as it is.
struct JsonText {
  std::string text;
};
// A command's answer: a JSON tree, or the same written as text by the command itself.
using CommandValue = std::variant<ordered_json, JsonText>;

namespace jr {

// A non-owning reference to a callable, for the per-field and per-element readers: it never
// allocates and costs one indirect call. It must not outlive the callable it refers to; every use
// here passes it down the call that built it.
template <class Signature>
class FnRef;
template <class R, class... Args>
class FnRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FnRef> &&
                                              std::is_invocable_r_v<R, F&, Args...>>>
  FnRef(F&& callable) noexcept  // NOLINT: implicit by design, like a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The deepest nesting of records, lists and trees a document may have (the top level counts as one).
inline constexpr int kMaxDepth = 127;

// Serde-style description of what a token is ("null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "map", "sequence").
std::string describe(const Token& token);
// "invalid type: {what}, expected {expected}", located.
Error invalid_type(Source& src, const Token& token, std::string_view expected);

// Value readers. Each consumes exactly one value.
Result<std::string> read_string(Source& src);
Result<bool> read_bool(Source& src);
Result<uint64_t> read_u64(Source& src);
Result<uint32_t> read_u32(Source& src);
Result<std::vector<std::string>> read_string_list(Source& src);
// Object of string values; a key given twice keeps the value given last.
Result<std::map<std::string, std::string>> read_string_map(Source& src);
// Any JSON value into a tree (a member given twice keeps its last value); arrays and objects count
// against the nesting limit.
Result<json> read_any(Source& src);
Status skip_value(Source& src);

// True (and consumes it) when the next token is null.
Result<bool> take_null(Source& src);

// Reads a list whose elements are read by `element`.
Status read_list(Source& src, FnRef<Status(Source&)> element);
// Reads a list of values read by `element`, appended to `target` (sized once beforehand).
template <class T>
Status read_list_into(Source& src, std::vector<T>& target, Result<T> (*element)(Source&)) {
  target.reserve(target.size() + src.length_ahead());
  return read_list(src, [&](Source& s) -> Status {
    auto value = element(s);
    if (!value.ok()) return std::move(value).take_error();
    target.push_back(std::move(value).value());
    return ok_status();
  });
}
// Reads an object whose values are read by `value` (given the key).
Status read_map(Source& src, FnRef<Status(Source&, std::string key)> value);

enum class Presence : uint8_t { Required, Optional, Defaulted };

// One field of a record. `read` reads a present, non-null value into the caller's target.
// For an Optional field a null value is consumed here and leaves the target as it was (none).
struct Field {
  std::string_view name;
  Presence presence;
  FnRef<Status(Source&)> read;
};

// The most fields one record may declare.
inline constexpr size_t kMaxFields = 64;

// Reads one record in object or array form. `struct_name` is the record's name ("Catalog").
Status read_record(Source& src, std::string_view struct_name, std::initializer_list<Field> fields);

// Reads a whole text document with `read_top` and checks that nothing but white space follows.
Status read_document(std::string_view text, FnRef<Status(Source&)> read_top);

// Field readers that store what `reader` read into a target.
template <class Target, class T>
struct Into {
  Target* target;
  Result<T> (*reader)(Source&);
  Status operator()(Source& src) const {
    auto value = reader(src);
    if (!value.ok()) return std::move(value).take_error();
    *target = std::move(value).value();
    return ok_status();
  }
};
template <class T>
Into<std::optional<T>, T> into(std::optional<T>& target, Result<T> (*reader)(Source&)) {
  return {&target, reader};
}
template <class T>
Into<T, T> into(T& target, Result<T> (*reader)(Source&)) {
  return {&target, reader};
}

}  // namespace jr
}  // namespace km
