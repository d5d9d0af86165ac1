// The reader of the game's SavedVariables files: the text of one file, a run of top-level Lua
// assignments, turned into generic JSON values. It reads the data part of Lua only (tables,
// strings, numbers, true, false, nil), is a pure function of the text and keeps no state.
//
// Shapes: an empty table is an empty array; a table of positional entries only, or of keyed
// entries whose keys are exactly "1".."n", is an array; any other table is an object whose
// positional entry k is stored under the key "k". Objects keep their keys in byte order, and a key
// stored twice keeps its later value.
//
// Numbers: a decimal signed 64-bit integer, else "0x"/"0X" and a hexadecimal signed 64-bit
// integer, else a finite decimal floating-point number; anything else is a "bad number".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

namespace km {

// Tables may nest this deep, not one deeper.
inline constexpr int kMaxSavedVariablesDepth = 64;

// An object from variable name to value, or the error text: "SavedVariables line {n}: {message}"
// with n the line on which the error was found, or "unterminated long string" without a line.
// The text should be UTF-8 (callers decode the file lossily first); strings read from it are
// decoded lossily once more after their escapes, so every string value is valid UTF-8.
Result<json> read_saved_variables(std::string_view text);

// Frees a value that read_saved_variables answered (or any part of it), the entries of each table
// before the table, leaving `value` empty. The JSON library's own destructor first moves every
// element of a list into a second list as long as the first: for one of the game's long lists
// that costs as much memory again as the list itself, at the moment it is let go. Nesting is
// bounded by the reader's depth limit.
void free_saved_variables(json& value);

namespace luasv_detail {

// How a value read from the text is kept, in 16 bytes: the kind, a size and one word.
enum class Kind : uint8_t {
  kNull,
  kTrue,
  kFalse,
  kInteger,   // word: the int64_t
  kReal,      // word: the double's bits
  kText,      // a string standing as it is in the text: word = offset, size = bytes
  kBytes,     // a string in the reader's own bytes (escapes decoded, made valid, or a key's text)
  kList,      // an array: word = its first element among the list elements, size = elements
  kObject,    // an object: word = its first member, size = members, in key order, each key once
  kRootList,  // an array assigned to a variable: word = the list among the variables' own lists
  kPosition,  // while a table is read: the key of a positional entry
  kIndexText  // while a table is read: the key "k" of positional entry k of a table with keys too
};

struct Value {
  uint64_t word = 0;
  uint64_t size : 56 = 0;
  uint64_t kind : 8 = 0;

  Kind type() const { return static_cast<Kind>(kind); }
  static Value make(Kind k, uint64_t word = 0, uint64_t size = 0) {
    Value v;
    v.word = word;
    v.size = size;
    v.kind = static_cast<uint64_t>(k);
    return v;
  }
};
static_assert(sizeof(Value) == 16);

struct Entry {
  Value key, value;
};

}  // namespace luasv_detail

class SavedVariables;

// One value of a file kept by read_saved_variables_file, with the same shapes, keys and numbers
// that read_saved_variables gives; to_json() is exactly that value. It is valid as long as its file
// lives where it was when the value was taken from it.
class SavedValue {
 public:
  bool is_null() const { return type() == luasv_detail::Kind::kNull; }
  bool is_boolean() const { return type() == luasv_detail::Kind::kTrue || type() == luasv_detail::Kind::kFalse; }
  bool is_integer() const { return type() == luasv_detail::Kind::kInteger; }
  bool is_real() const { return type() == luasv_detail::Kind::kReal; }
  bool is_string() const { return type() == luasv_detail::Kind::kText || type() == luasv_detail::Kind::kBytes; }
  bool is_array() const { return type() == luasv_detail::Kind::kList || type() == luasv_detail::Kind::kRootList; }
  bool is_object() const { return type() == luasv_detail::Kind::kObject; }

  // The scalar itself; each only for its own kind.
  bool boolean() const { return type() == luasv_detail::Kind::kTrue; }
  int64_t integer() const { return static_cast<int64_t>(value_.word); }
  double real() const;
  std::string_view string() const;

  // The elements of an array, or the members of an object in key order; none for a scalar.
  size_t size() const { return is_array() || is_object() ? static_cast<size_t>(value_.size) : 0; }
  SavedValue item(size_t index) const;
  std::string_view key(size_t index) const;  // an object's member keys only
  // An object's member under `key`; none for a missing key or any other kind.
  std::optional<SavedValue> find(std::string_view key) const;

  json to_json() const;

 private:
  friend class SavedVariables;
  friend class SavedVariablesReader;
  SavedValue(const SavedVariables* file, luasv_detail::Value value) : file_(file), value_(value) {}
  luasv_detail::Kind type() const { return value_.type(); }

  const SavedVariables* file_;
  luasv_detail::Value value_;
};

// A whole file as read_saved_variables_file read it: the text and its values kept in the reader's
// own compact arrays, about the size of the text again, instead of a JSON tree several times as
// large. Values are made into JSON only where a caller asks for them.
class SavedVariables {
 public:
  // The variables, in byte order of their names, each once.
  size_t size() const { return variables_.size(); }
  std::string_view name(size_t index) const;
  SavedValue value(size_t index) const { return {this, variables_[index].value}; }
  std::optional<SavedValue> find(std::string_view name) const;

 private:
  friend class SavedValue;
  friend class SavedVariablesReader;
  friend Result<json> read_saved_variables(std::string_view text);
  friend Result<SavedVariables> read_saved_variables_file(std::string text);

  struct Variable {
    luasv_detail::Value name;  // in the text
    luasv_detail::Value value;
  };

  std::string_view text() const { return owns_text_ ? std::string_view(owned_text_) : outside_text_; }
  std::string_view bytes_of(luasv_detail::Value v) const {
    const char* base = v.type() == luasv_detail::Kind::kText ? text().data() : bytes_.data();
    return {base + v.word, static_cast<size_t>(v.size)};
  }
  const luasv_detail::Value* elements(luasv_detail::Value list) const {
    return list.type() == luasv_detail::Kind::kRootList ? root_lists_[list.word].data() : lists_.data() + list.word;
  }

  bool owns_text_ = false;
  std::string owned_text_;                    // the file's text, when it was handed over
  std::string_view outside_text_;             // the text the caller keeps, otherwise
  std::string bytes_;                         // decoded strings and generated keys
  std::vector<luasv_detail::Value> lists_;    // the elements of the arrays in tables, each array's together
  std::vector<luasv_detail::Entry> members_;  // the members of the objects, each object's together
  std::vector<std::vector<luasv_detail::Value>> root_lists_;  // the arrays assigned to variables
  std::vector<Variable> variables_;
};

// The same reading as read_saved_variables, with the same error texts, kept as a SavedVariables
// that holds `text` itself. The bug queue reads its files this way: a file of many reports is
// read in about the time of its text and kept in about its size again.
Result<SavedVariables> read_saved_variables_file(std::string text);

}  // namespace km
