// Token sources for the record readers (core/json_read.h): a tape of tokens filled before reading
// starts.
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
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace km {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace jr {

enum class Tok : uint8_t {
  Null,
  Bool,
  NegInt,
  UInt,
  Double,
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  End
};

struct Token {
  Tok kind = Tok::End;
  bool boolean = false;
  int64_t neg = 0;
  uint64_t uns = 0;
  double dbl = 0;
  std::string_view text;  // String and Key; valid as long as the source
};

namespace detail {
// One entry of a source's tape: 16 bytes. Strings are (offset, length) in the source's string
// buffer, an opening bracket holds its container's length. `end` (text sources only) is the
// document offset just past the token, except for strings, keys and numbers, where it is where the
// token begins: their end is found from there when an error needs it.
struct TapeString {
  uint32_t at;
  uint32_t length;
};
struct TapeToken {
  union {
    TapeString str;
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
// the system has them, kept for the next large document when freed (json_tape.cpp says why).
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
  std::string_view text_;  // the document, for positions (text sources)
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
  // Observation points for tests (see the README's "Where a change goes"), which the tests and
  // the fuzz target that compare the two readers read; nothing in the application reads them.
  // Every tape entry, the value's end and the syntax error, one line each.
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

}  // namespace jr
}  // namespace km
