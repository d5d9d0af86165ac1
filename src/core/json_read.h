// Strict record reading. Every record of the application (settings, catalog, release, cache, meta,
// report records) is read by one set of rules, written once here:
//   - object form: keys matched exactly, in any order; unknown keys skipped with their value; a known
//     key given twice is "duplicate field `k`"; when the object ends, the first missing required key
//     (in declaration order) is "missing field `k`";
//   - array form: the field values in declaration order; it may stop early when every later field is
//     optional or defaulted ("invalid length N, expected struct X with M elements" otherwise); more
//     elements than fields is "invalid length N, expected fewer elements in array";
//   - null is accepted only for optional fields;
//   - any error rejects the whole document.
//
// Records are read from a token source: either JSON text (syntax, UTF-8 and the position of every
// error checked by RapidJSON's reader, one pass, no intermediate tree) or an already-read JSON tree.
// Text errors carry the suffix " at line L column C": L and C (both counted from 1, C in bytes)
// name the last byte of the token that revealed the problem, so "missing field" points at the
// object's closing brace. Tree errors carry no position.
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
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace km {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// An optional value as records write it: the value, or null when there is none.
template <class T>
ordered_json value_or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

namespace jr {

enum class Tok { Null, Bool, NegInt, UInt, Double, String, Key, BeginObject, EndObject, BeginArray, EndArray, End };

struct Token {
  Tok kind = Tok::End;
  bool boolean = false;
  int64_t neg = 0;
  uint64_t uns = 0;
  double dbl = 0;
  std::string_view text;  // String and Key; valid until the next call to next()
};

// Where tokens come from. Errors returned by a source are final and already carry their position.
class Source {
 public:
  virtual ~Source() = default;
  // The next token, without consuming it.
  virtual Result<Token> peek() = 0;
  // Consumes the token returned by peek().
  virtual void consume() = 0;
  // Turns a record-level message into the document's error text (adds the position for text).
  virtual std::string located(std::string_view message) const = 0;

  // Nesting of the records and lists being read (values skipped under unknown keys do not count).
  int depth = 0;
};

// A source over JSON text. `finish()` checks that only white space follows the value.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text);
  ~TextSource() override;
  Result<Token> peek() override;
  void consume() override;
  std::string located(std::string_view message) const override;
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A source over a JSON tree (object members come in the tree's key order).
class TreeSource final : public Source {
 public:
  explicit TreeSource(const json& value);
  ~TreeSource() override;
  Result<Token> peek() override;
  void consume() override;
  std::string located(std::string_view message) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The deepest nesting of records and lists a document may have (the top level counts as one).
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
// Any JSON value into a tree (a member given twice keeps its last value).
Result<json> read_any(Source& src);
Status skip_value(Source& src);

// True (and consumes it) when the next token is null.
Result<bool> take_null(Source& src);

// Reads a list whose elements are read by `element`.
Status read_list(Source& src, const std::function<Status(Source&)>& element);
// Reads an object whose values are read by `value` (given the key).
Status read_map(Source& src, const std::function<Status(Source&, std::string key)>& value);

enum class Presence { Required, Optional, Defaulted };

// One field of a record. `read` reads a present, non-null value into the caller's target.
// For an Optional field a null value is consumed here and leaves the target as it was (none).
struct Field {
  std::string_view name;
  Presence presence;
  std::function<Status(Source&)> read;
};

// Reads one record in object or array form. `struct_name` is the record's name ("Catalog").
Status read_record(Source& src, std::string_view struct_name, std::initializer_list<Field> fields);

// Reads a whole text document with `read_top` and checks that nothing but white space follows.
Status read_document(std::string_view text, const std::function<Status(Source&)>& read_top);

// Helpers for optional targets.
template <class T>
std::function<Status(Source&)> into(std::optional<T>& target, Result<T> (*reader)(Source&)) {
  return [&target, reader](Source& src) -> Status {
    auto value = reader(src);
    if (!value.ok()) return std::move(value).take_error();
    target = std::move(value).value();
    return ok_status();
  };
}
template <class T>
std::function<Status(Source&)> into(T& target, Result<T> (*reader)(Source&)) {
  return [&target, reader](Source& src) -> Status {
    auto value = reader(src);
    if (!value.ok()) return std::move(value).take_error();
    target = std::move(value).value();
    return ok_status();
  };
}

}  // namespace jr
}  // namespace km
