#include "core/json_read.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace km::jr {
namespace {

// Numbers reach the handler as their text and are converted here: RapidJSON 1.1's own conversion
// reads past its power-of-ten table for a number with some hundred digits after the point (a crash
// any document could cause), while std::from_chars is exact and bounded.
constexpr unsigned kParseFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

// The decimal exponent of the first significant digit of a valid JSON number's text, or none when
// every digit is zero. Tells an overflow from an underflow when from_chars answers out of range.
std::optional<long long> leading_exponent(std::string_view text) {
  long long position = 0;  // of the first significant digit, relative to the decimal point
  bool seen_point = false, found = false;
  long long before_point = 0;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!found && c != '0') {
      found = true;
      position = seen_point ? -1 - before_point : 0;
    }
    if (!seen_point) {
      if (found) ++position;
    } else if (!found) {
      ++before_point;
    }
  }
  if (!found) return std::nullopt;
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

// Line and column (both from 1, column in bytes) of the byte at `offset`.
std::string position_suffix(std::string_view text, size_t offset) {
  size_t line = 1, line_start = 0;
  const size_t limit = std::min(offset, text.size());
  for (size_t i = 0; i < limit; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// A token as RapidJSON's reader produced it: strings live in one shared buffer.
struct TapeToken {
  Tok kind;
  bool boolean = false;
  int64_t neg = 0;
  uint64_t uns = 0;
  double dbl = 0;
  size_t text_at = 0, text_len = 0;
  size_t end = 0;  // offset just past the token
};

// Records every token of the document in order, with where it ends. RapidJSON's reader of this
// release only pushes, so the document is tokenised in one pass and the record readers pull from
// this flat list (no tree is built).
struct TapeHandler {
  std::vector<TapeToken>& tape;
  std::string& strings;
  const rapidjson::MemoryStream& stream;
  std::optional<size_t> number_too_big_at;  // where a number that no double holds begins

  bool add(TapeToken t) {
    t.end = stream.Tell();
    tape.push_back(t);
    return true;
  }
  bool Null() { return add(TapeToken{Tok::Null}); }
  bool Bool(bool b) { TapeToken t{Tok::Bool}; t.boolean = b; return add(t); }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    if (i >= 0) return Uint64(static_cast<uint64_t>(i));
    TapeToken t{Tok::NegInt};
    t.neg = i;
    return add(t);
  }
  bool Uint64(uint64_t u) { TapeToken t{Tok::UInt}; t.uns = u; return add(t); }
  bool Double(double d) { TapeToken t{Tok::Double}; t.dbl = d; return add(t); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    const char* end = s + n;
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (text.front() == '-') {
        int64_t value = 0;
        if (auto r = std::from_chars(s, end, value); r.ec == std::errc() && r.ptr == end) return Int64(value);
      } else {
        uint64_t value = 0;
        if (auto r = std::from_chars(s, end, value); r.ec == std::errc() && r.ptr == end) return Uint64(value);
      }
    }
    double value = 0;
    const auto r = std::from_chars(s, end, value);
    if (r.ec == std::errc() && r.ptr == end) return Double(value);
    const auto magnitude = leading_exponent(text);
    if (magnitude && *magnitude > 0) {
      number_too_big_at = stream.Tell() - n;
      return false;
    }
    return Double(text.front() == '-' ? -0.0 : 0.0);  // below the smallest double: zero, as before
  }
  bool text_token(Tok kind, const char* s, rapidjson::SizeType n) {
    TapeToken t{kind};
    t.text_at = strings.size();
    t.text_len = n;
    strings.append(s, n);
    return add(t);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return text_token(Tok::String, s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return text_token(Tok::Key, s, n); }
  bool StartObject() { return add(TapeToken{Tok::BeginObject}); }
  bool EndObject(rapidjson::SizeType) { return add(TapeToken{Tok::EndObject}); }
  bool StartArray() { return add(TapeToken{Tok::BeginArray}); }
  bool EndArray(rapidjson::SizeType) { return add(TapeToken{Tok::EndArray}); }
};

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

struct TextSource::Impl {
  std::string_view text;
  std::vector<TapeToken> tape;
  std::string strings;
  size_t next = 0;          // index of the next token to hand out
  size_t consumed_end = 0;  // offset just past the last consumed token
  size_t value_end = 0;     // offset just past the top-level value
  std::optional<Error> syntax_error;  // reached once every token before it was handed out

  explicit Impl(std::string_view t) : text(t) {
    rapidjson::MemoryStream stream(t.data(), t.size());
    TapeHandler handler{tape, strings, stream};
    rapidjson::Reader reader;
    reader.Parse<kParseFlags>(stream, handler);
    if (reader.HasParseError()) {
      const bool too_big = reader.GetParseErrorCode() == rapidjson::kParseErrorTermination && handler.number_too_big_at;
      std::string message =
          rapidjson::GetParseError_En(too_big ? rapidjson::kParseErrorNumberTooBig : reader.GetParseErrorCode());
      if (!message.empty() && message.back() == '.') message.pop_back();
      syntax_error = Error{message + position_suffix(text, too_big ? *handler.number_too_big_at : reader.GetErrorOffset())};
    }
    value_end = stream.Tell();
  }
};

TextSource::TextSource(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
TextSource::~TextSource() = default;

Result<Token> TextSource::peek() {
  Impl& s = *impl_;
  if (s.next >= s.tape.size()) {
    if (s.syntax_error) return *s.syntax_error;
    return Token{Tok::End};
  }
  const TapeToken& t = s.tape[s.next];
  Token out;
  out.kind = t.kind;
  out.boolean = t.boolean;
  out.neg = t.neg;
  out.uns = t.uns;
  out.dbl = t.dbl;
  out.text = std::string_view(s.strings).substr(t.text_at, t.text_len);
  return out;
}

void TextSource::consume() {
  Impl& s = *impl_;
  if (s.next < s.tape.size()) s.consumed_end = s.tape[s.next++].end;
}

std::string TextSource::located(std::string_view message) const {
  const size_t last_byte = impl_->consumed_end == 0 ? 0 : impl_->consumed_end - 1;
  return std::string(message) + position_suffix(impl_->text, last_byte);
}

Status TextSource::finish() {
  Impl& s = *impl_;
  if (s.syntax_error) return *s.syntax_error;
  size_t i = s.value_end;
  while (i < s.text.size() && (s.text[i] == ' ' || s.text[i] == '\t' || s.text[i] == '\n' || s.text[i] == '\r')) ++i;
  if (i < s.text.size()) return err("trailing characters" + position_suffix(s.text, i));
  return ok_status();
}

struct TreeSource::Impl {
  struct Frame {
    const json* container;
    json::const_iterator member;  // objects
    size_t index = 0;             // arrays
  };
  std::vector<Frame> stack;
  const json* pending = nullptr;
  bool started = false;
  bool have_peeked = false;
  Token token;
  std::string key_text;

  Token emit_value(const json& v) {
    Token t;
    switch (v.type()) {
      case json::value_t::null: t.kind = Tok::Null; break;
      case json::value_t::boolean: t.kind = Tok::Bool; t.boolean = v.get<bool>(); break;
      case json::value_t::number_unsigned: t.kind = Tok::UInt; t.uns = v.get<uint64_t>(); break;
      case json::value_t::number_integer: {
        const int64_t i = v.get<int64_t>();
        if (i < 0) { t.kind = Tok::NegInt; t.neg = i; } else { t.kind = Tok::UInt; t.uns = static_cast<uint64_t>(i); }
        break;
      }
      case json::value_t::number_float: t.kind = Tok::Double; t.dbl = v.get<double>(); break;
      case json::value_t::string: t.kind = Tok::String; t.text = v.get_ref<const std::string&>(); break;
      case json::value_t::object:
        t.kind = Tok::BeginObject;
        stack.push_back(Frame{&v, v.begin()});
        break;
      case json::value_t::array:
        t.kind = Tok::BeginArray;
        stack.push_back(Frame{&v, {}, 0});
        break;
      default: t.kind = Tok::Null; break;
    }
    return t;
  }

  Token next() {
    if (pending) {
      const json* v = pending;
      pending = nullptr;
      return emit_value(*v);
    }
    if (stack.empty()) return Token{Tok::End};
    Frame& top = stack.back();
    if (top.container->is_object()) {
      if (top.member == top.container->end()) {
        stack.pop_back();
        return Token{Tok::EndObject};
      }
      key_text = top.member.key();
      pending = &top.member.value();
      ++top.member;
      Token t{Tok::Key};
      t.text = key_text;
      return t;
    }
    if (top.index == top.container->size()) {
      stack.pop_back();
      return Token{Tok::EndArray};
    }
    const json& element = (*top.container)[top.index++];
    return emit_value(element);
  }
};

TreeSource::TreeSource(const json& value) : impl_(std::make_unique<Impl>()) { impl_->pending = &value; }
TreeSource::~TreeSource() = default;

Result<Token> TreeSource::peek() {
  if (!impl_->have_peeked) {
    impl_->token = impl_->next();
    impl_->have_peeked = true;
  }
  return impl_->token;
}
void TreeSource::consume() { impl_->have_peeked = false; }
std::string TreeSource::located(std::string_view message) const { return std::string(message); }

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
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Tok::BeginObject: return "map";
    case Tok::BeginArray: return "sequence";
    default: return "end of input";
  }
}

Error invalid_type(Source& src, const Token& token, std::string_view expected) {
  src.consume();
  return Error{src.located("invalid type: " + describe(token) + ", expected " + std::string(expected))};
}

Result<bool> take_null(Source& src) {
  KM_ASSIGN(Token t, src.peek());
  if (t.kind != Tok::Null) return false;
  src.consume();
  return true;
}

Result<std::string> read_string(Source& src) {
  KM_ASSIGN(Token t, src.peek());
  if (t.kind != Tok::String) return invalid_type(src, t, "a string");
  std::string value(t.text);
  src.consume();
  return value;
}

Result<bool> read_bool(Source& src) {
  KM_ASSIGN(Token t, src.peek());
  if (t.kind != Tok::Bool) return invalid_type(src, t, "a boolean");
  src.consume();
  return t.boolean;
}

Result<uint64_t> read_u64(Source& src) {
  KM_ASSIGN(Token t, src.peek());
  if (t.kind == Tok::UInt) {
    src.consume();
    return t.uns;
  }
  if (t.kind == Tok::NegInt) {
    src.consume();
    return Error{src.located("invalid value: " + describe(t) + ", expected u64")};
  }
  return invalid_type(src, t, "u64");
}

Result<uint32_t> read_u32(Source& src) {
  KM_ASSIGN(Token t, src.peek());
  if (t.kind == Tok::UInt && t.uns <= 0xFFFFFFFFull) {
    src.consume();
    return static_cast<uint32_t>(t.uns);
  }
  if (t.kind == Tok::UInt || t.kind == Tok::NegInt) {
    src.consume();
    return Error{src.located("invalid value: " + describe(t) + ", expected u32")};
  }
  return invalid_type(src, t, "u32");
}

namespace {
Error too_deep(Source& src) { return Error{src.located("recursion limit exceeded")}; }

struct DepthScope {
  Source& src;
  explicit DepthScope(Source& s) : src(s) { ++src.depth; }
  ~DepthScope() { --src.depth; }
  bool too_deep() const { return src.depth > kMaxDepth; }
};
}  // namespace

Status read_list(Source& src, const std::function<Status(Source&)>& element) {
  KM_ASSIGN(Token t, src.peek());
  if (t.kind != Tok::BeginArray) return invalid_type(src, t, "a sequence");
  src.consume();
  DepthScope scope(src);
  if (scope.too_deep()) return too_deep(src);
  for (;;) {
    KM_ASSIGN(Token next, src.peek());
    if (next.kind == Tok::EndArray) {
      src.consume();
      return ok_status();
    }
    KM_TRY(element(src));
  }
}

Status read_map(Source& src, const std::function<Status(Source&, std::string key)>& value) {
  KM_ASSIGN(Token t, src.peek());
  if (t.kind != Tok::BeginObject) return invalid_type(src, t, "a map");
  src.consume();
  DepthScope scope(src);
  if (scope.too_deep()) return too_deep(src);
  for (;;) {
    KM_ASSIGN(Token next, src.peek());
    if (next.kind == Tok::EndObject) {
      src.consume();
      return ok_status();
    }
    std::string key(next.text);
    src.consume();
    KM_TRY(value(src, std::move(key)));
  }
}

Result<std::vector<std::string>> read_string_list(Source& src) {
  std::vector<std::string> out;
  KM_TRY(read_list(src, [&](Source& s) -> Status {
    KM_ASSIGN(std::string v, read_string(s));
    out.push_back(std::move(v));
    return ok_status();
  }));
  return out;
}

Result<std::map<std::string, std::string>> read_string_map(Source& src) {
  std::map<std::string, std::string> out;
  KM_TRY(read_map(src, [&](Source& s, std::string key) -> Status {
    KM_ASSIGN(std::string v, read_string(s));
    out[std::move(key)] = std::move(v);
    return ok_status();
  }));
  return out;
}

Result<json> read_any(Source& src) {
  KM_ASSIGN(Token t, src.peek());
  switch (t.kind) {
    case Tok::Null: src.consume(); return json(nullptr);
    case Tok::Bool: src.consume(); return json(t.boolean);
    case Tok::NegInt: src.consume(); return json(t.neg);
    case Tok::UInt: src.consume(); return json(t.uns);
    case Tok::Double: src.consume(); return json(t.dbl);
    case Tok::String: {
      json value = std::string(t.text);
      src.consume();
      return value;
    }
    case Tok::BeginArray: {
      json value = json::array();
      src.consume();
      for (;;) {
        KM_ASSIGN(Token next, src.peek());
        if (next.kind == Tok::EndArray) break;
        KM_ASSIGN(json element, read_any(src));
        value.push_back(std::move(element));
      }
      src.consume();
      return value;
    }
    case Tok::BeginObject: {
      json value = json::object();
      src.consume();
      for (;;) {
        KM_ASSIGN(Token next, src.peek());
        if (next.kind == Tok::EndObject) break;
        std::string key(next.text);
        src.consume();
        KM_ASSIGN(json member, read_any(src));
        value[std::move(key)] = std::move(member);
      }
      src.consume();
      return value;
    }
    default:
      return invalid_type(src, t, "a value");
  }
}

Status skip_value(Source& src) {
  int open = 0;
  do {
    KM_ASSIGN(Token t, src.peek());
    src.consume();
    switch (t.kind) {
      case Tok::BeginArray: case Tok::BeginObject: ++open; break;
      case Tok::EndArray: case Tok::EndObject: --open; break;
      case Tok::End: return Error{src.located("EOF while parsing a value")};
      default: break;
    }
  } while (open > 0);
  return ok_status();
}

namespace {
// Reads one present field value, treating null as none for optional fields.
Status read_field_value(Source& src, const Field& field) {
  if (field.presence == Presence::Optional) {
    KM_ASSIGN(bool was_null, take_null(src));
    if (was_null) return ok_status();
  }
  return field.read(src);
}
}  // namespace

Status read_record(Source& src, std::string_view struct_name, std::initializer_list<Field> fields) {
  const std::string expected = "struct " + std::string(struct_name);
  KM_ASSIGN(Token t, src.peek());
  if (t.kind == Tok::BeginObject) {
    src.consume();
    DepthScope scope(src);
    if (scope.too_deep()) return too_deep(src);
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      KM_ASSIGN(Token next, src.peek());
      if (next.kind == Tok::EndObject) {
        src.consume();
        break;
      }
      size_t index = 0;
      const Field* match = nullptr;
      for (const Field& f : fields) {
        if (f.name == next.text) {
          match = &f;
          break;
        }
        ++index;
      }
      if (!match) {
        src.consume();
        KM_TRY(skip_value(src));
        continue;
      }
      if (seen[index]) {
        src.consume();
        return Error{src.located("duplicate field `" + std::string(match->name) + "`")};
      }
      seen[index] = true;
      src.consume();
      KM_TRY(read_field_value(src, *match));
    }
    size_t index = 0;
    for (const Field& f : fields) {
      if (f.presence == Presence::Required && !seen[index])
        return Error{src.located("missing field `" + std::string(f.name) + "`")};
      ++index;
    }
    return ok_status();
  }
  if (t.kind == Tok::BeginArray) {
    src.consume();
    DepthScope scope(src);
    if (scope.too_deep()) return too_deep(src);
    const std::string with = expected + " with " + std::to_string(fields.size()) + " elements";
    size_t index = 0;
    for (const Field& f : fields) {
      KM_ASSIGN(Token next, src.peek());
      if (next.kind == Tok::EndArray) {
        src.consume();
        size_t later = 0;
        for (const Field& rest : fields) {
          if (later++ >= index && rest.presence == Presence::Required)
            return Error{src.located("invalid length " + std::to_string(index) + ", expected " + with)};
        }
        return ok_status();
      }
      KM_TRY(read_field_value(src, f));
      ++index;
    }
    KM_ASSIGN(Token after, src.peek());
    if (after.kind == Tok::EndArray) {
      src.consume();
      return ok_status();
    }
    size_t count = fields.size();
    while (true) {
      KM_ASSIGN(Token next, src.peek());
      if (next.kind == Tok::EndArray) {
        src.consume();
        break;
      }
      KM_TRY(skip_value(src));
      ++count;
    }
    return Error{src.located("invalid length " + std::to_string(count) + ", expected " + with)};
  }
  return invalid_type(src, t, expected);
}

Status read_document(std::string_view text, const std::function<Status(Source&)>& read_top) {
  TextSource src(text);
  KM_TRY(read_top(src));
  return src.finish();
}

}  // namespace km::jr
