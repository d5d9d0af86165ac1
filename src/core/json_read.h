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
// Records are read from a token source: either JSON text (syntax, UTF-8 and the position of every
// error checked by RapidJSON's reader, one pass, no intermediate tree) or an already-read JSON tree.
// Every string read from text is UTF-8, so it is written back as it was read: a raw byte below
// 0x20 inside a string is refused wherever it stands, and so is an escaped surrogate half that is
// not part of a pair, the low half alone as the high half alone, at its backslash.
// Text errors carry the suffix " at line L column C": L and C (both counted from 1, C in bytes)
// name the last byte of the token that revealed the problem, so "missing field" points at the
// object's closing brace. Tree errors carry no position.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <type_traits>
#include <variant>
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

// A value already written as compact JSON text (objects with their keys in the order they were
// written), handed on as it is.
struct JsonText {
  std::string text;
};
// A command's answer: a JSON tree, or the same written as text by the command itself.
using CommandValue = std::variant<ordered_json, JsonText>;

namespace jr {

enum class Tok : uint8_t { Null, Bool, NegInt, UInt, Double, String, Key, BeginObject, EndObject, BeginArray, EndArray, End };

struct Token {
  Tok kind = Tok::End;
  bool boolean = false;
  int64_t neg = 0;
  uint64_t uns = 0;
  double dbl = 0;
  std::string_view text;  // String and Key; valid as long as the source
};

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

namespace detail {
// One entry of a source's tape: 16 bytes. Strings are (offset, length) in the source's string
// buffer, an opening bracket holds its container's length. `end` (text sources only) is the
// document offset just past the token, except for strings, keys and numbers, where it is where the
// token begins: their end is found from there when an error needs it.
struct TapeToken {
  union {
    struct {
      uint32_t at;
      uint32_t length;
    } str;
    uint64_t uns;
    int64_t neg;
    double dbl;
  };
  uint32_t end;
  Tok kind;
  bool boolean;
};
static_assert(sizeof(TapeToken) == 16);

// The tape's storage: grows like a vector, but its entries are left uninitialised until written
// and appending is inlined (forced: left to itself, the compiler kept it a call in the scan loop,
// which cost a sixth of the read). A large tape lives in a mapping of its own on huge pages where
// the system has them, kept for the next large document when freed (json_read.cpp says why).
class Tape {
 public:
  Tape() = default;
  ~Tape();
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;
  void reserve(size_t capacity);
  [[gnu::always_inline]] void push_back(const TapeToken& token) {
    if (size_ == capacity_) grow();
    data_[size_++] = token;
  }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  TapeToken& operator[](size_t index) { return data_[index]; }
  const TapeToken& operator[](size_t index) const { return data_[index]; }

 private:
  void grow();
  TapeToken* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_bytes_ = 0;  // the mapping's size when `data_` is one, else 0
};
}  // namespace detail

// Where tokens come from: a tape filled in one pass before reading starts, so the record readers
// pull tokens with a bounds check and no call into the JSON library. Errors returned by a source
// are final and already carry their position.
class Source {
 public:
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The next token, without consuming it.
  Result<Token> peek() const {
    if (next_ < tape_.size()) return token_at(next_);
    return past_end();
  }
  // Consumes the token returned by peek().
  void consume() {
    if (next_ < tape_.size()) last_consumed_ = next_++;
  }
  // Turns a record-level message into the document's error text (adds the position for text).
  std::string located(std::string_view message) const;

  // The next tape entry, or null at the end of the tape (then `past_end()` says why).
  const detail::TapeToken* current() const { return next_ < tape_.size() ? &tape_[next_] : nullptr; }
  std::string_view text_of(const detail::TapeToken& token) const {
    // A string's `boolean` marks text that was decoded apart from the document.
    return std::string_view((token.boolean ? decoded_strings_ : strings_) + token.str.at, token.str.length);
  }
  Token token_at(size_t index) const;
  // The number of elements (or members) of the array (or object) that the next token opens; 0
  // for any other token. Lets a reader size its list before reading it.
  size_t length_ahead() const {
    const detail::TapeToken* t = current();
    return t && (t->kind == Tok::BeginArray || t->kind == Tok::BeginObject) ? static_cast<size_t>(t->uns) : 0;
  }
  // The end of input, or the syntax error that ended the tape.
  Result<Token> past_end() const;

  // Nesting of the records, lists and trees being read (values skipped under unknown keys do not
  // count).
  int depth = 0;

 protected:
  Source() = default;
  ~Source() = default;

  detail::Tape tape_;
  const char* strings_ = nullptr;
  const char* decoded_strings_ = nullptr;
  std::string_view text_;      // the document, for positions (text sources)
  bool has_positions_ = false;
  std::optional<Error> syntax_error_;  // reached once every token before it was handed out
  size_t next_ = 0;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t last_consumed_ = kNone;  // tape index of the last consumed token
};

// A source over JSON text, which must outlive it. A quick scan reads plain documents into the
// tape; any other document, and every one with an error, is parsed by RapidJSON's reader in
// iterative mode (no input depth reaches the stack), which gives the tape or the error. Both give
// the same tape for every document the quick scan reads. `finish()` checks that only white space
// follows the value.
class TextSource final : public Source {
 public:
  enum class Reader : uint8_t { Quick, LibraryOnly };
  explicit TextSource(std::string_view text, Reader reader = Reader::Quick);
  Status finish();
  // Every tape entry, the value's end and the syntax error, one line each: lets tests compare
  // the two readers.
  std::string tape_listing() const;
  // True when the quick scan read the document.
  bool read_quickly() const { return read_quickly_; }

 private:
  void read_with_library();

  std::string buffer_;   // the library's copy of the text, where it decodes strings in place
  std::string decoded_;  // the quick scan's decoded strings
  size_t value_end_ = 0;
  bool read_quickly_ = false;
};

// A source over a JSON tree (object members come in the tree's key order), flattened without
// recursion, so a tree of any depth is read up to the nesting limit and no further.
class TreeSource final : public Source {
 public:
  explicit TreeSource(const json& value);

 private:
  std::string buffer_;  // every key and string of the tree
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
