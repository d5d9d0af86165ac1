/*
 * Turns the token tape of a Source into typed values. The readers look at the current token, copy
 * its payload out and consume it; on a mismatch they go to shared error helpers, which prefer a
 * pending syntax error over a type error. Lists, maps and records call back into caller-supplied
 * readers for their contents, and all of them share the nesting counter kept in the Source.
 * read_document ties this together: it builds the tape from text, runs the top reader, then checks
 * what follows the value.
 */
#include "core/json_read.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/core_texts.h"

namespace km::jr {

using detail::TapeToken;

namespace {

// Formats a number as the shortest text that reads back to the same double. 1.0 comes out of
// to_chars as "1" and gets ".0" so that it can't be mistaken for an integer; 1.5 and 1e+30 already
// have a '.' or 'e' and stay as they are.
std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  std::string s(buffer, end);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Token& token) {
  switch (token.kind) {
    case Tok::Null: return "null";
    case Tok::Bool: return std::string("boolean `") + (token.boolean ? "true" : "false") + "`";
    case Tok::NegInt: return "integer `" + std::to_string(token.neg) + "`";
    case Tok::UInt: return "integer `" + std::to_string(token.uns) + "`";
    case Tok::Double: return "floating point `" + format_double(token.dbl) + "`";
    case Tok::String:
    case Tok::Key: {
      std::string out = "string \"";
      for (char c : token.text) {
        // Only quotes and backslashes are escaped; other characters, line breaks included, go into
        // the message as they are.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Tok::BeginObject: return "map";
    case Tok::BeginArray: return "sequence";
    // Closing brackets land here too, so a reader that finds one where a value should be reports
    // "end of input".
    default: return "end of input";
  }
}

Error invalid_type(Source& src, const Token& token, std::string_view expected) {
  // Consumed before the message is built, because located() points at the end of the token
  // consumed last: the position is then that of the offending token, not the one before it.
  src.consume();
  return Error{src.located("invalid type: " + describe(token) + ", expected " + std::string(expected))};
}

namespace {

// The next token was not what the reader expected: the syntax error that ended the tape, or
// "invalid type" for the token there. Kept out of line so the readers' common path stays short.
[[gnu::noinline]] Error unexpected(Source& src, std::string_view expected) {
  auto token = src.peek();
  if (!token.ok()) return std::move(token).take_error();
  return invalid_type(src, *token, expected);
}

// The tape ended inside a value: the syntax error that ended it (the usual case), else the end
// of the input.
[[gnu::noinline]] Error end_of_tape(Source& src) {
  auto token = src.peek();
  if (!token.ok()) return std::move(token).take_error();
  return Error{src.located(texts::kEndOfInput)};
}

[[gnu::noinline]] Error too_deep(Source& src) { return Error{src.located(texts::kRecursionLimit)}; }

// A null pointer means the tape has ended and matches no kind, so callers fall through to their
// error path without a separate check.
bool is(const TapeToken* t, Tok kind) { return t && t->kind == kind; }

// Counts one nesting level for as long as a container is being read. The destructor gives the
// level back on every return path, early error returns included. The counter lives in the Source,
// so levels add up across nested callbacks: with kMaxDepth at 127, the 127th open container passes
// and the 128th is refused.
struct DepthScope {
  Source& src;
  explicit DepthScope(Source& s) : src(s) { ++src.depth; }
  ~DepthScope() { --src.depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool too_deep() const { return src.depth > kMaxDepth; }
};

}  // namespace

Result<bool> take_null(Source& src) {
  const TapeToken* t = src.current();
  if (!t) {
    // With no token left, peek() tells the two cases apart: a syntax error is passed on to the
    // caller, while a plain end of input just means "no null here".
    KM_ASSIGN(Token end, src.peek());
    (void)end;
    return false;
  }
  if (t->kind != Tok::Null) return false;
  src.consume();
  return true;
}

Result<std::string> read_string(Source& src) {
  const TapeToken* t = src.current();
  if (!is(t, Tok::String)) return unexpected(src, "a string");
  // Copied out of the source's text, so the result stays valid after the source is gone.
  std::string value(src.text_of(*t));
  src.consume();
  return value;
}

Result<bool> read_bool(Source& src) {
  const TapeToken* t = src.current();
  if (!is(t, Tok::Bool)) return unexpected(src, "a boolean");
  const bool value = t->boolean;
  src.consume();
  return value;
}

Result<uint64_t> read_u64(Source& src) {
  const TapeToken* t = src.current();
  if (is(t, Tok::UInt)) {
    const uint64_t value = t->uns;
    src.consume();
    return value;
  }
  // A negative integer has the right type but the wrong range, so it is an "invalid value" and not
  // an "invalid type": -5 gives "invalid value: integer `-5`, expected u64".
  if (is(t, Tok::NegInt)) {
    const Token token = src.peek().value();
    src.consume();
    return Error{src.located("invalid value: " + describe(token) + ", expected u64")};
  }
  return unexpected(src, "u64");
}

Result<uint32_t> read_u32(Source& src) {
  const TapeToken* t = src.current();
  // 4294967295 still fits. 4294967296 fails this test and is reported below as an invalid value,
  // while a Double token is an invalid type.
  if (is(t, Tok::UInt) && t->uns <= 0xFFFFFFFFull) {
    const auto value = static_cast<uint32_t>(t->uns);
    src.consume();
    return value;
  }
  if (is(t, Tok::UInt) || is(t, Tok::NegInt)) {
    const Token token = src.peek().value();
    src.consume();
    return Error{src.located("invalid value: " + describe(token) + ", expected u32")};
  }
  return unexpected(src, "u32");
}

Status read_list(Source& src, FnRef<Status(Source&)> element) {
  if (!is(src.current(), Tok::BeginArray)) return unexpected(src, "a sequence");
  src.consume();
  // The opening bracket is already consumed here, so a depth error is located at the bracket that
  // went too deep.
  DepthScope scope(src);
  if (scope.too_deep()) return too_deep(src);
  for (;;) {
    const TapeToken* t = src.current();
    if (!t) return end_of_tape(src);
    if (t->kind == Tok::EndArray) {
      src.consume();
      return ok_status();
    }
    // `element` must consume exactly one whole value. If it consumed nothing the loop would never
    // advance; if it stopped inside a nested container, that container's closing bracket would end
    // this list.
    KM_TRY(element(src));
  }
}

Status read_map(Source& src, FnRef<Status(Source&, std::string key)> value) {
  if (!is(src.current(), Tok::BeginObject)) return unexpected(src, "a map");
  src.consume();
  DepthScope scope(src);
  if (scope.too_deep()) return too_deep(src);
  for (;;) {
    const TapeToken* t = src.current();
    if (!t) return end_of_tape(src);
    if (t->kind == Tok::EndObject) {
      src.consume();
      return ok_status();
    }
    // Inside an object, whatever isn't the closing bracket here is a key, provided that `value`
    // consumed exactly one value last time round. Repeated keys are handed on as they come; what
    // to do with them is up to the callback.
    std::string key(src.text_of(*t));
    src.consume();
    KM_TRY(value(src, std::move(key)));
  }
}

Result<std::vector<std::string>> read_string_list(Source& src) {
  std::vector<std::string> out;
  out.reserve(src.length_ahead());
  KM_TRY(read_list(src, [&](Source& s) -> Status {
    const TapeToken* t = s.current();
    if (!is(t, Tok::String)) return unexpected(s, "a string");
    // Builds the string directly in the vector, without the temporary that read_string would
    // return.
    out.emplace_back(s.text_of(*t));
    s.consume();
    return ok_status();
  }));
  return out;
}

Result<std::map<std::string, std::string>> read_string_map(Source& src) {
  std::map<std::string, std::string> out;
  KM_TRY(read_map(src, [&](Source& s, std::string key) -> Status {
    KM_ASSIGN(std::string v, read_string(s));
    out.insert_or_assign(std::move(key), std::move(v));
    return ok_status();
  }));
  return out;
}

// Builds the tree by recursion through read_list and read_map. Both open a DepthScope, so the
// recursion stops at kMaxDepth. Signed and unsigned integers stay separate, which keeps the full
// range of each.
Result<json> read_any(Source& src) {
  const TapeToken* t = src.current();
  if (!t) return unexpected(src, "a value");
  switch (t->kind) {
    case Tok::Null: src.consume(); return json(nullptr);
    case Tok::Bool: {
      const bool value = t->boolean;
      src.consume();
      return json(value);
    }
    case Tok::NegInt: {
      const int64_t value = t->neg;
      src.consume();
      return json(value);
    }
    case Tok::UInt: {
      const uint64_t value = t->uns;
      src.consume();
      return json(value);
    }
    case Tok::Double: {
      const double value = t->dbl;
      src.consume();
      return json(value);
    }
    case Tok::String: {
      json value = std::string(src.text_of(*t));
      src.consume();
      return value;
    }
    case Tok::BeginArray: {
      json value = json::array();
      KM_TRY(read_list(src, [&](Source& s) -> Status {
        KM_ASSIGN(json element, read_any(s));
        value.push_back(std::move(element));
        return ok_status();
      }));
      return value;
    }
    case Tok::BeginObject: {
      json value = json::object();
      KM_TRY(read_map(src, [&](Source& s, std::string key) -> Status {
        KM_ASSIGN(json member, read_any(s));
        // Assigning through operator[] makes the last of several equal keys win; emplace would
        // keep the first.
        value[std::move(key)] = std::move(member);
        return ok_status();
      }));
      return value;
    }
    default: return unexpected(src, "a value");
  }
}

// Skips by counting open brackets instead of recursing, so skipped values don't count against
// kMaxDepth. For [1,{"a":2}] the count runs 1, 1, 2, 2, 2, 1, 0 and the loop ends. It must start
// on the first token of a value: on a closing bracket the unsigned count would wrap below zero.
Status skip_value(Source& src) {
  size_t open = 0;
  do {
    const TapeToken* t = src.current();
    if (!t) return end_of_tape(src);
    switch (t->kind) {
      case Tok::BeginArray:
      case Tok::BeginObject: ++open; break;
      case Tok::EndArray:
      case Tok::EndObject: --open; break;
      default: break;
    }
    src.consume();
  } while (open > 0);
  return ok_status();
}

namespace {

// Reads one present field value, treating null as none for optional fields.
Status read_field_value(Source& src, const Field& field) {
  // For a required or defaulted field, null goes on to the field's own reader, and one such as
  // read_string refuses it as an invalid type.
  if (field.presence == Presence::Optional && is(src.current(), Tok::Null)) {
    src.consume();
    return ok_status();
  }
  return field.read(src);
}

// The index of the field named `key`, or `count`. Documents usually give the keys in declaration
// order, so the search starts after the field matched last.
size_t find_field(const Field* fields, size_t count, std::string_view key, size_t hint) {
  // With fields a, b, c and b matched last, the hint is 2: this loop tries c, the next one wraps
  // round to a and b. After a match on the last field the hint equals `count` and this loop does
  // nothing.
  for (size_t i = hint; i < count; ++i) {
    if (fields[i].name == key) return i;
  }
  for (size_t i = 0; i < hint && i < count; ++i) {
    if (fields[i].name == key) return i;
  }
  return count;
}

[[gnu::noinline]] Error invalid_length(Source& src, size_t length, std::string_view struct_name, size_t count) {
  return Error{src.located("invalid length " + std::to_string(length) + ", expected struct " +
                           std::string(struct_name) + " with " + std::to_string(count) + " elements")};
}

[[gnu::noinline]] Error field_error(Source& src, std::string_view what, std::string_view name) {
  return Error{src.located(std::string(what) + " `" + std::string(name) + "`")};
}

}  // namespace

Status read_record(Source& src, std::string_view struct_name, std::initializer_list<Field> list) {
  const Field* fields = list.begin();
  const size_t count = list.size();
  // The fields already seen are kept as bits of one 64-bit word, and a shift by 64 or more would
  // be undefined.
  if (count > kMaxFields) return err("struct " + std::string(struct_name) + " declares too many fields");
  const TapeToken* t = src.current();
  if (is(t, Tok::BeginObject)) {
    src.consume();
    DepthScope scope(src);
    if (scope.too_deep()) return too_deep(src);
    uint64_t seen = 0;
    size_t hint = 0;
    for (;;) {
      t = src.current();
      if (!t) return end_of_tape(src);
      if (t->kind == Tok::EndObject) {
        src.consume();
        break;
      }
      // The key is compared in place, without a copy, and looked up before it is consumed.
      const size_t index = find_field(fields, count, src.text_of(*t), hint);
      src.consume();
      if (index == count) {
        KM_TRY(skip_value(src));
        continue;
      }
      const uint64_t bit = uint64_t{1} << index;
      // Checked before the value is read, so the error is located at the repeated key. The bit is
      // set for a null value too: an optional field given as null and then again is a duplicate.
      // Repeated unknown keys are not noticed.
      if (seen & bit) return field_error(src, "duplicate field", fields[index].name);
      seen |= bit;
      hint = index + 1;
      KM_TRY(read_field_value(src, fields[index]));
    }
    // Optional and defaulted fields that were not given keep whatever the caller's target held
    // before.
    for (size_t i = 0; i < count; ++i) {
      if (fields[i].presence == Presence::Required && !(seen & (uint64_t{1} << i)))
        return field_error(src, "missing field", fields[i].name);
    }
    return ok_status();
  }
  if (is(t, Tok::BeginArray)) {
    src.consume();
    DepthScope scope(src);
    if (scope.too_deep()) return too_deep(src);
    for (size_t index = 0; index < count; ++index) {
      t = src.current();
      if (!t) return end_of_tape(src);
      if (t->kind == Tok::EndArray) {
        src.consume();
        // The array stopped early: the position of the first required field it lacks.
        for (size_t missing = index; missing < count; ++missing) {
          // For required, defaulted, required and the input [1], the array ends at index 1; field
          // 1 may be absent, field 2 may not, so the reported length is 2.
          if (fields[missing].presence == Presence::Required) return invalid_length(src, missing, struct_name, count);
        }
        return ok_status();
      }
      KM_TRY(read_field_value(src, fields[index]));
    }
    // Every field has been read. Surplus elements are skipped and counted up to the closing
    // bracket, so [1,2,3,4] for two fields reports length 4.
    size_t given = count;
    for (;;) {
      t = src.current();
      if (!t) return end_of_tape(src);
      if (t->kind == Tok::EndArray) {
        src.consume();
        break;
      }
      KM_TRY(skip_value(src));
      ++given;
    }
    if (given == count) return ok_status();
    return invalid_length(src, given, struct_name, count);
  }
  return unexpected(src, "struct " + std::string(struct_name));
}

// The reader runs before finish(), so a type error in the part before a syntax error is reported
// first. finish() looks only at the text after the top-level value, not at unread tokens, so
// `read_top` has to consume the whole value itself.
Status read_document(std::string_view text, FnRef<Status(Source&)> read_top) {
  TextSource src(text);
  KM_TRY(read_top(src));
  return src.finish();
}

}  // namespace km::jr
