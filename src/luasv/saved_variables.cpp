#include "luasv/saved_variables.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/text.h"
#include "luasv/luasv_texts.h"

namespace km {
namespace texts = luasv_texts;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char c) { return is_letter(c) || c == '_'; }
bool is_name_byte(char c) { return is_name_start(c) || is_digit(c); }
bool is_lua_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The bytes a number's text is made of; the conversion rules decide what they mean.
bool is_number_byte(char c) { return is_hex_digit(c) || c == '+' || c == '-' || c == '.' || c == 'x' || c == 'X'; }

bool all_of_range(std::string_view text, bool (*test)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

// The first position of a non-empty pattern at or after `from`, or npos.
size_t find_bytes(std::string_view text, std::string_view pattern, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  return text.find(pattern, from);
}

// Bytes from the file or from escapes as UTF-8 text: ASCII as it is, anything else decoded lossily.
std::string to_text(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return utf8_lossy(bytes);
  }
  return std::string(bytes);
}

// A signed 64-bit integer from an optional sign and digits of the base, nothing else.
std::optional<int64_t> parse_signed(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!all_of_range(text, base == 10 ? is_digit : is_hex_digit)) return std::nullopt;
  // Parsing the magnitude as unsigned first lets -9223372036854775808 through.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The parts of a decimal floating-point text: [sign] digits [. digits] [(e|E) [sign] digits], with
// at least one mantissa digit.
struct DecimalParts {
  bool negative = false;
  std::string_view whole, fraction;
  int64_t exponent = 0;  // clamped far beyond any double's range
  std::string_view unsigned_text;  // the text without a leading "+" (std::from_chars refuses it)
};

std::optional<DecimalParts> split_decimal(std::string_view text) {
  DecimalParts parts;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    parts.negative = text[i] == '-';
    ++i;
  }
  parts.unsigned_text = text[0] == '+' ? text.substr(1) : text;
  const size_t whole_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  parts.whole = text.substr(whole_start, i - whole_start);
  if (i < text.size() && text[i] == '.') {
    const size_t fraction_start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    parts.fraction = text.substr(fraction_start, i - fraction_start);
  }
  if (parts.whole.empty() && parts.fraction.empty()) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative_exponent = text[i] == '-';
      ++i;
    }
    if (i >= text.size()) return std::nullopt;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      parts.exponent = std::min<int64_t>(parts.exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    if (negative_exponent) parts.exponent = -parts.exponent;
  }
  if (i != text.size()) return std::nullopt;
  return parts;
}

// True when a decimal text whose double is out of range is too small rather than too large: the
// decimal exponent of its first non-zero digit is negative.
bool is_underflow(const DecimalParts& parts) {
  int64_t magnitude = parts.exponent;
  const size_t first_whole = parts.whole.find_first_not_of('0');
  if (first_whole != std::string_view::npos) {
    magnitude += static_cast<int64_t>(parts.whole.size() - first_whole - 1);
  } else {
    const size_t first_fraction = parts.fraction.find_first_not_of('0');
    if (first_fraction == std::string_view::npos) return true;  // zero: never out of range
    magnitude -= static_cast<int64_t>(first_fraction + 1);
  }
  return magnitude < 0;
}

// A finite double from a decimal text. Never strtod: it would take hexadecimal floats, inf and nan.
std::optional<double> parse_decimal_double(std::string_view text) {
  const std::optional<DecimalParts> parts = split_decimal(text);
  if (!parts) return std::nullopt;
  const std::string_view digits = parts->unsigned_text;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // A value below the smallest double is still a finite number: zero, with its sign.
    if (is_underflow(*parts)) return parts->negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

class LuaReader {
 public:
  explicit LuaReader(std::string_view text) : text_(text) {}

  Result<json> read_all() {
    json result = json::object();
    auto& variables = result.get_ref<json::object_t&>();
    for (;;) {
      skip_lua_space();
      if (at_end()) return result;
      const std::string_view name = read_lua_name();
      if (name.empty()) return lua_error(texts::kExpectedVariableName);
      skip_lua_space();
      if (at_end() || text_[pos_] != '=') return lua_error(texts::kExpectedEquals);
      ++pos_;
      json value;
      if (!read_lua_value(value)) return std::move(error_);
      variables.insert_or_assign(std::string(name), std::move(value));
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(size_t offset, char c) const { return pos_ + offset < text_.size() && text_[pos_ + offset] == c; }

  // Records the message with the line of the current position; answers false for the caller to
  // pass up.
  bool fail(std::string_view message) {
    const size_t end = std::min(pos_, text_.size());
    const size_t line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    error_ = err(texts::line_error(line, message));
    return false;
  }
  Error lua_error(std::string_view message) {
    fail(message);
    return std::move(error_);
  }

  // Blanks (tab, line feed, carriage return, space), line comments and --[[ block ]] comments.
  void skip_lua_space() {
    for (;;) {
      while (!at_end() && is_lua_space(text_[pos_])) ++pos_;
      if (!(next_is(0, '-') && next_is(1, '-'))) return;
      if (next_is(2, '[') && next_is(3, '[')) {
        const size_t close = find_bytes(text_, "]]", pos_ + 2);
        pos_ = close == std::string_view::npos ? text_.size() : close + 2;
      } else {
        const void* line_feed = std::memchr(text_.data() + pos_ + 2, '\n', text_.size() - pos_ - 2);
        pos_ = line_feed ? static_cast<size_t>(static_cast<const char*>(line_feed) - text_.data()) : text_.size();
      }
    }
  }

  // An identifier at the current position (advancing over it), or empty when there is none.
  std::string_view read_lua_name() {
    if (at_end() || !is_name_start(text_[pos_])) return {};
    const size_t start = pos_;
    while (!at_end() && is_name_byte(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  bool read_lua_value(json& out) {
    skip_lua_space();
    if (at_end()) return fail(texts::kUnexpectedEnd);
    const char c = text_[pos_];
    if (c == '{') return read_table(out);
    if (c == '"' || c == '\'') return read_lua_string(out);
    if (c == '[') {
      if (next_is(1, '[') || next_is(1, '=')) return read_long_string(out);
      return fail(texts::kUnexpectedCharacter);
    }
    if (is_digit(c) || c == '.' || c == '-') return read_number(out);
    const std::string_view name = read_lua_name();
    if (name.empty()) return fail(texts::kUnexpectedCharacter);
    if (name == "true") {
      out = true;
    } else if (name == "false") {
      out = false;
    } else if (name == "nil") {
      out = nullptr;
    } else {
      return fail(texts::unexpected_name(name));
    }
    return true;
  }

  bool read_number(json& out) {
    const size_t start = pos_;
    while (!at_end() && is_number_byte(text_[pos_])) ++pos_;
    const std::string_view number = text_.substr(start, pos_ - start);
    if (auto integer = parse_signed(number, 10)) {
      out = *integer;
    } else if (number.size() >= 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X') &&
               (integer = parse_signed(number.substr(2), 16))) {
      out = *integer;
    } else if (auto real = parse_decimal_double(number)) {
      out = *real;
    } else {
      return fail(texts::bad_number(number));
    }
    return true;
  }

  // A quoted string with its escapes; the opening quote is at the current position.
  bool read_lua_string(json& out) {
    std::string text;
    if (!read_quoted(text)) return false;
    out = std::move(text);
    return true;
  }

  bool read_quoted(std::string& out) {
    const char quote = text_[pos_++];
    const auto scan_plain = [&] {
      const size_t start = pos_;
      while (!at_end() && text_[pos_] != quote && text_[pos_] != '\\') ++pos_;
      return text_.substr(start, pos_ - start);
    };
    std::string_view plain = scan_plain();
    if (next_is(0, quote)) {  // no escapes: the common case, one copy
      ++pos_;
      out = to_text(plain);
      return true;
    }
    std::string bytes(plain);
    for (;;) {
      if (at_end()) return fail(texts::kUnterminatedString);
      if (text_[pos_] == quote) {
        ++pos_;
        break;
      }
      ++pos_;  // the backslash
      if (at_end()) return fail(texts::kUnterminatedString);
      const char e = text_[pos_++];
      switch (e) {
        case 'n': case '\n': bytes += '\n'; break;
        case '\r':
          bytes += '\n';
          if (next_is(0, '\n')) ++pos_;
          break;
        case '\\': case '"': case '\'': bytes += e; break;
        case 'a': bytes += '\a'; break;
        case 'b': bytes += '\b'; break;
        case 'f': bytes += '\f'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case 'v': bytes += '\v'; break;
        default: {
          if (!is_digit(e)) return fail(texts::kUnknownEscape);
          int value = e - '0';
          for (int taken = 1; taken < 3 && !at_end() && is_digit(text_[pos_]); ++taken) {
            value = value * 10 + (text_[pos_++] - '0');
          }
          if (value > 255) return fail(texts::kBadEscape);
          bytes += static_cast<char>(value);
        }
      }
      bytes.append(scan_plain());
    }
    out = to_text(bytes);
    return true;
  }

  // [[...]], [=[...]=], ...: no escapes; one line feed right after the opening bracket is dropped.
  bool read_long_string(json& out) {
    const size_t open = pos_;
    size_t p = pos_ + 1;
    while (p < text_.size() && text_[p] == '=') ++p;
    if (p >= text_.size() || text_[p] != '[') return fail(texts::kBadLongString);  // at the opening "["
    const size_t level = p - open - 1;
    size_t content = p + 1;
    if (content < text_.size() && text_[content] == '\n') ++content;
    std::string closing = "]" + std::string(level, '=') + "]";
    const size_t close = find_bytes(text_, closing, content);
    if (close == std::string_view::npos) {
      error_ = err(std::string(texts::kUnterminatedLongString));
      return false;
    }
    out = to_text(text_.substr(content, close - content));
    pos_ = close + closing.size();
    return true;
  }

  // A bracketed key's text: booleans and numbers as JSON writes them, strings as themselves.
  static std::optional<std::string> key_text(const json& key) {
    switch (key.type()) {
      case json::value_t::boolean: return key.get<bool>() ? "true" : "false";
      case json::value_t::number_integer: return std::to_string(key.get<int64_t>());
      case json::value_t::number_float: return key.dump();  // an integral double keeps ".0"
      case json::value_t::string: return key.get<std::string>();
      default: return std::nullopt;
    }
  }

  // Keyed entries whose keys are exactly "1".."n".
  static bool is_sequence_table(const json::object_t& keyed) {
    std::string index;
    for (size_t i = 1; i <= keyed.size(); ++i) {
      index = std::to_string(i);
      if (keyed.find(index) == keyed.end()) return false;
    }
    return true;
  }
  static json take_array_item(json::object_t& keyed, size_t index) {
    auto found = keyed.find(std::to_string(index));
    return std::move(found->second);
  }
  static json::array_t table_to_array(json::object_t& keyed) {
    json::array_t items;
    items.reserve(keyed.size());
    for (size_t i = 1; i <= keyed.size(); ++i) items.push_back(take_array_item(keyed, i));
    return items;
  }

  bool read_table(json& out) {
    if (++depth_ > kMaxSavedVariablesDepth) return fail(texts::kNestedTooDeep);  // at the "{"
    ++pos_;
    json::object_t keyed;
    json::array_t positional;
    for (;;) {
      skip_lua_space();
      if (at_end()) return fail(texts::kUnterminatedTable);
      const char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        --depth_;
        break;
      }
      if (c == '[' && !next_is(1, '[') && !next_is(1, '=')) {
        ++pos_;
        // String keys, by far the most common, go straight to their text.
        std::optional<std::string> text;
        json key;
        skip_lua_space();
        if (next_is(0, '"') || next_is(0, '\'')) {
          text.emplace();
          if (!read_quoted(*text)) return false;
        } else if (!read_lua_value(key)) {
          return false;
        }
        skip_lua_space();
        if (!next_is(0, ']')) return fail(texts::kExpectedCloseBracket);
        ++pos_;
        skip_lua_space();
        if (!next_is(0, '=')) return fail(texts::kExpectedEquals);
        ++pos_;
        json value;
        if (!read_lua_value(value)) return false;
        if (!text) text = key_text(key);
        if (!text) return fail(texts::kBadTableKey);
        keyed.insert_or_assign(std::move(*text), std::move(value));
      } else if (!read_named_or_positional(keyed, positional)) {
        return false;
      }
      skip_lua_space();
      if (next_is(0, ',') || next_is(0, ';')) ++pos_;
    }

    if (positional.empty()) {
      if (keyed.empty() || is_sequence_table(keyed)) {
        out = json::array();
        out.get_ref<json::array_t&>() = table_to_array(keyed);
      } else {
        out = json::object();
        out.get_ref<json::object_t&>().swap(keyed);
      }
    } else if (keyed.empty()) {
      out = json::array();
      out.get_ref<json::array_t&>().swap(positional);
    } else {
      for (size_t k = 0; k < positional.size(); ++k) keyed.insert_or_assign(std::to_string(k + 1), std::move(positional[k]));
      out = json::object();
      out.get_ref<json::object_t&>().swap(keyed);
    }
    return true;
  }

  // `name = value` when a name is followed by a single "=", else a positional value read from the
  // entry's start.
  bool read_named_or_positional(json::object_t& keyed, json::array_t& positional) {
    const size_t entry = pos_;
    const std::string_view name = read_lua_name();
    if (!name.empty()) {
      skip_lua_space();
      if (next_is(0, '=') && !next_is(1, '=')) {
        ++pos_;
        json value;
        if (!read_lua_value(value)) return false;
        keyed.insert_or_assign(std::string(name), std::move(value));
        return true;
      }
    }
    pos_ = entry;
    json value;
    if (!read_lua_value(value)) return false;
    positional.push_back(std::move(value));
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  Error error_;
};

}  // namespace

Result<json> read_saved_variables(std::string_view text) { return LuaReader(text).read_all(); }

}  // namespace km
