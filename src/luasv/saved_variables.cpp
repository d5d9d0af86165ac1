#include "luasv/saved_variables.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/allocator_tuning.h"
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
  int64_t exponent = 0;            // clamped far beyond any double's range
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

// A double laid out as the JSON writer lays it out (an integral value keeps ".0"; below 1e-4 and
// from 1e16 on an exponent of at least two digits, "1e+16", "1.5e-05"), with the shortest digits
// that read back as the same value. The writer's own digits are not always the shortest
// (12.2180268515621 comes out as 12.218026851562101), and a key's text is shown as it was written.
std::string json_double_text(double value) {
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));  // "[-]d[.ddd]e(+|-)dd[d]"
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  for (char c : text.substr(e + 2)) exponent = exponent * 10 + (c - '0');
  if (text[e + 1] == '-') exponent = -exponent;

  // The value is 0.{digits} times ten to the power `point`.
  const int count = static_cast<int>(digits.size());
  const int point = exponent + 1;
  constexpr int kMinPoint = -4, kMaxPoint = 15;
  if (count <= point && point <= kMaxPoint) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
    out += ".0";
  } else if (0 < point && point <= kMaxPoint) {
    out += std::string_view(digits).substr(0, static_cast<size_t>(point));
    out += '.';
    out += std::string_view(digits).substr(static_cast<size_t>(point));
  } else if (kMinPoint < point && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out += std::string_view(digits).substr(1);
    }
    const int shown = point - 1;
    out += shown < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
    if (magnitude.size() < 2) out += '0';
    out += magnitude;
  }
  return out;
}

using luasv_detail::Entry;
using luasv_detail::Kind;
using luasv_detail::Value;

// The numbers the game writes, read in one step: [-]digits with at most 18 digits, and
// [-]digits.digits with at most 15 digits in all. Such a decimal and its power of ten are both
// exact as doubles, so one division rounds it exactly as std::from_chars does. False for any
// other text, which takes the full rules.
bool read_plain_number(std::string_view number, Value& out) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = !number.empty() && number[0] == '-';
  uint64_t mantissa = 0;
  size_t digits = 0, point = std::string_view::npos;
  for (size_t i = negative ? 1 : 0; i < number.size(); ++i) {
    const char c = number[i];
    if (is_digit(c)) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    } else if (c == '.' && point == std::string_view::npos) {
      point = digits;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  if (point == std::string_view::npos) {
    if (digits > 18) return false;
    const int64_t value = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
    out = Value::make(Kind::kInteger, static_cast<uint64_t>(value));
    return true;
  }
  if (digits > 15) return false;
  const double value = static_cast<double>(mantissa) / kPowersOfTen[digits - point];
  out = Value::make(Kind::kReal, std::bit_cast<uint64_t>(negative ? -value : value));
  return true;
}

// A key of a table being built: its text, its first eight bytes as a number that orders like the
// text, and its rank among entries of the same key (the highest rank wins).
struct KeyRecord {
  uint64_t prefix;
  const char* data;
  size_t size;
  size_t rank;
  size_t entry;
};

uint64_t key_prefix(const char* data, size_t size) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, data, std::min<size_t>(size, 8));
  uint64_t prefix = 0;
  for (unsigned char b : bytes) prefix = prefix << 8 | b;
  return prefix;
}

int compare_keys(const KeyRecord& a, const KeyRecord& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  return std::string_view(a.data, a.size).compare(std::string_view(b.data, b.size));
}

bool has_high_bytes(std::string_view bytes) {
  unsigned char any = 0;
  for (char c : bytes) any |= static_cast<unsigned char>(c);
  return (any & 0x80) != 0;
}

// "k" when the text is the decimal index k of a sequence of n (no sign, no leading zero), else 0.
size_t sequence_index(std::string_view key, size_t n) {
  if (key.empty() || key.size() > 19 || key[0] < '1' || key[0] > '9') return 0;
  size_t index = 0;
  for (char c : key) {
    if (!is_digit(c)) return 0;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index <= n ? index : 0;
}

}  // namespace

// The reader reads the text into the compact arrays of a SavedVariables: no allocation per value,
// and every error is found there. Each table is put in its final shape when it closes: an array's
// elements together, an object's members in key order with each key once. A JSON tree is then
// built from those arrays (read_saved_variables), or the arrays are kept (read_saved_variables_file).
// Values built in key order lie in memory in the order in which they are later freed, which makes
// freeing a large tree much faster than for one built in the order of the text (the game writes
// keys in no order).
class SavedVariablesReader {
 public:
  // Room for one member per 32 bytes of text and one array element per 64, about what the game's
  // files hold, taken at once: growing a list this long step by step costs more than reading it.
  // Denser texts still grow them.
  SavedVariablesReader(std::string_view text, SavedVariables& store) : text_(text), store_(store) {
    store_.members_.reserve(text.size() / 32);
    store_.lists_.reserve(text.size() / 64);
    advise_huge_pages(store_.members_.data(), store_.members_.capacity() * sizeof(Entry));
    advise_huge_pages(store_.lists_.data(), store_.lists_.capacity() * sizeof(Value));
  }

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
      if (!read_variable_value(value)) return std::move(error_);
      variables.insert_or_assign(std::string(name), std::move(value));
    }
  }

  // The same reading, every value kept in the store.
  Status read_file() {
    for (;;) {
      skip_lua_space();
      if (at_end()) break;
      const size_t name_at = pos_;
      const std::string_view name = read_lua_name();
      if (name.empty()) return lua_error(texts::kExpectedVariableName);
      skip_lua_space();
      if (at_end() || text_[pos_] != '=') return lua_error(texts::kExpectedEquals);
      ++pos_;
      Value value;
      if (!keep_variable_value(value)) return std::move(error_);
      store_.variables_.push_back({Value::make(Kind::kText, name_at, name.size()), value});
    }
    // In byte order of their names; of a name assigned twice, the later value.
    auto& variables = store_.variables_;
    const auto name_of = [&](const SavedVariables::Variable& v) { return store_.bytes_of(v.name); };
    std::stable_sort(variables.begin(), variables.end(),
                     [&](const auto& a, const auto& b) { return name_of(a) < name_of(b); });
    size_t unique = 0;
    for (size_t i = 0; i < variables.size(); ++i) {
      if (i + 1 < variables.size() && name_of(variables[i]) == name_of(variables[i + 1])) continue;
      variables[unique++] = variables[i];
    }
    variables.resize(unique);
    return ok_status();
  }

 private:
  // ---- A variable's value ----

  // An assigned value. A table of positional entries only, the shape of the game's long lists, is
  // read straight into its array: each entry is built as soon as it is read, so no list of entries
  // as long as the table is kept beside the array. A table with a keyed entry is read again from
  // its start in the two passes, which order keyed entries (and a mixed table's positional ones
  // need its keyed ones). Both ways read the same bytes with the same rules and stop at the same
  // first error.
  bool read_variable_value(json& out) {
    const size_t start = pos_;
    skip_lua_space();
    if (next_is(0, '{')) {
      out = json(json::value_t::array);
      const Outer outer = read_outer_list(out.get_ref<json::array_t&>(), [this](Value value) {
        json item = build(value);
        clear_store();
        return item;
      });
      if (outer == Outer::kFailed) return false;
      if (outer == Outer::kList) return true;
      pos_ = start;
      depth_ = 0;
      clear_store();
    }
    Value value;
    if (!read_lua_value(value)) return false;
    out = build(value);
    clear_store();
    return true;
  }

  // An assigned value kept in the store. The outermost table of positional entries only is read
  // straight into a list of its own, as read_variable_value reads it into its array, so a long
  // list is never held twice while it is read.
  bool keep_variable_value(Value& out) {
    const size_t start = pos_;
    skip_lua_space();
    if (next_is(0, '{')) {
      const size_t bytes = store_.bytes_.size(), lists = store_.lists_.size(), members = store_.members_.size();
      std::vector<Value> items;
      const Outer outer = read_outer_list(items, [](Value value) { return value; });
      if (outer == Outer::kFailed) return false;
      if (outer == Outer::kList) {
        out = Value::make(Kind::kRootList, store_.root_lists_.size(), items.size());
        store_.root_lists_.push_back(std::move(items));
        return true;
      }
      // Read again from the start as any other value: what its first entries left goes.
      pos_ = start;
      depth_ = 0;
      store_.bytes_.resize(bytes);
      store_.lists_.resize(lists);
      store_.members_.resize(members);
    }
    return read_lua_value(out);
  }

  void clear_store() {
    store_.lists_.clear();
    store_.members_.clear();
    store_.bytes_.clear();
  }

  enum class Outer { kList, kKeyed, kFailed };

  // The outermost table of an assignment, up to its closing brace (kList, `items` its elements,
  // each as `take` makes it) or up to its first keyed entry (kKeyed, `items` unfinished). The same
  // loop as read_table's.
  template <class Items, class Take>
  Outer read_outer_list(Items& items, Take take) {
    ++depth_;
    ++pos_;
    // Room for one entry per 32 bytes of the rest of the text, about what the game's lists of
    // records hold, taken at once: a list that grows step by step from small sizes leaves its old
    // blocks among the entries' own, which makes reading it markedly slower.
    const size_t start = pos_;
    items.reserve((text_.size() - pos_) / 32);
    advise_huge_pages(items.data(), items.capacity() * sizeof(items[0]));
    for (;;) {
      skip_lua_space();
      if (at_end()) {
        fail(texts::kUnterminatedTable);
        return Outer::kFailed;
      }
      const char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        --depth_;
        // Far more room than entries (the rest of the text was sparser than the list): give it back.
        if (items.capacity() / 2 > items.size()) items.shrink_to_fit();
        return Outer::kList;
      }
      if (c == '[' && !next_is(1, '[') && !next_is(1, '=')) return Outer::kKeyed;
      if (items.size() == items.capacity()) grow_for_the_rest(items, pos_ - start);
      const size_t entry = pos_;
      if (!read_lua_name().empty()) {
        skip_lua_space();
        if (next_is(0, '=') && !next_is(1, '=')) return Outer::kKeyed;
      }
      pos_ = entry;
      Value value;
      if (!read_lua_value(value)) return Outer::kFailed;
      items.push_back(take(value));
      skip_lua_space();
      if (next_is(0, ',') || next_is(0, ';')) ++pos_;
    }
  }

  // A full list grows to what the rest of the text holds when its entries are as dense as those
  // read so far (`read` bytes), with an eighth more, and by at least a half: a long list is then
  // copied once or twice, not at every doubling, and never holds its old and new room at a size
  // near its own.
  template <class Items>
  void grow_for_the_rest(Items& items, size_t read) const {
    const size_t bytes_per_entry = std::max<size_t>(read / std::max<size_t>(items.size(), 1), 1);
    const size_t expected = items.size() + (text_.size() - pos_) / bytes_per_entry + 1;
    items.reserve(std::max(items.size() + items.size() / 2 + 16, expected + expected / 8));
    advise_huge_pages(items.data(), items.capacity() * sizeof(items[0]));
  }

  // ---- First pass: the text to entries ----

  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(size_t offset, char c) const { return pos_ + offset < text_.size() && text_[pos_ + offset] == c; }

  // Records the message with the line of the current position; answers false for the caller to
  // pass up.
  bool fail(std::string_view message) {
    const size_t end = std::min(pos_, text_.size());
    const size_t line =
        1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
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

  std::string_view bytes_of(const Value& v) const {
    const char* base = v.type() == Kind::kText ? text_.data() : bytes_.data();
    return {base + v.word, static_cast<size_t>(v.size)};
  }

  // A string of the text, or of the reader's bytes when it was written there last, as valid UTF-8:
  // anything else is decoded lossily into the reader's bytes.
  void make_valid_text(Value& v, bool high_bytes) {
    if (!high_bytes || is_valid_utf8(bytes_of(v))) return;
    std::string decoded = utf8_lossy(bytes_of(v));
    if (v.type() == Kind::kBytes) bytes_.resize(v.word);
    v = Value::make(Kind::kBytes, bytes_.size(), decoded.size());
    bytes_ += decoded;
  }

  bool read_lua_value(Value& out) {
    skip_lua_space();
    if (at_end()) return fail(texts::kUnexpectedEnd);
    const char c = text_[pos_];
    if (c == '{') return read_table(out);
    if (c == '"' || c == '\'') return read_quoted(out);
    if (c == '[') {
      if (next_is(1, '[') || next_is(1, '=')) return read_long_string(out);
      return fail(texts::kUnexpectedCharacter);
    }
    if (is_digit(c) || c == '.' || c == '-') return read_number(out);
    const std::string_view name = read_lua_name();
    if (name.empty()) return fail(texts::kUnexpectedCharacter);
    if (name == "true") {
      out = Value::make(Kind::kTrue);
    } else if (name == "false") {
      out = Value::make(Kind::kFalse);
    } else if (name == "nil") {
      out = Value::make(Kind::kNull);
    } else {
      return fail(texts::unexpected_name(name));
    }
    return true;
  }

  bool read_number(Value& out) {
    const size_t start = pos_;
    while (!at_end() && is_number_byte(text_[pos_])) ++pos_;
    const std::string_view number = text_.substr(start, pos_ - start);
    if (read_plain_number(number, out)) return true;
    std::optional<int64_t> integer = parse_signed(number, 10);
    // Only hexadecimal digits after "0x": Lua reads no sign there, so 0x-5 and 0x+5 are bad numbers.
    if (!integer && number.size() >= 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X') &&
        all_of_range(number.substr(2), is_hex_digit))
      integer = parse_signed(number.substr(2), 16);
    if (integer) {
      out = Value::make(Kind::kInteger, static_cast<uint64_t>(*integer));
    } else if (auto real = parse_decimal_double(number)) {
      out = Value::make(Kind::kReal, std::bit_cast<uint64_t>(*real));
    } else {
      return fail(texts::bad_number(number));
    }
    return true;
  }

  // A quoted string with its escapes; the opening quote is at the current position.
  bool read_quoted(Value& out) {
    const char quote = text_[pos_++];
    // The next quote at or after the current position (the text's end when there is none): found
    // once and kept while the scan stays before it, so no byte is searched twice.
    size_t quote_at = 0;
    const auto scan_plain = [&] {
      const size_t start = pos_;
      if (quote_at < pos_) {
        const void* found = std::memchr(text_.data() + pos_, quote, text_.size() - pos_);
        quote_at = found ? static_cast<size_t>(static_cast<const char*>(found) - text_.data()) : text_.size();
      }
      const void* backslash = std::memchr(text_.data() + pos_, '\\', quote_at - pos_);
      pos_ = backslash ? static_cast<size_t>(static_cast<const char*>(backslash) - text_.data()) : quote_at;
      return text_.substr(start, pos_ - start);
    };
    std::string_view plain = scan_plain();
    if (next_is(0, quote)) {  // no escapes: the common case, the string stays where it is
      ++pos_;
      out = Value::make(Kind::kText, static_cast<uint64_t>(plain.data() - text_.data()), plain.size());
      make_valid_text(out, has_high_bytes(plain));
      return true;
    }
    const size_t begin = bytes_.size();
    bytes_.append(plain);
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
        case 'n':
        case '\n': bytes_ += '\n'; break;
        case '\r':
          bytes_ += '\n';
          if (next_is(0, '\n')) ++pos_;
          break;
        case '\\':
        case '"':
        case '\'': bytes_ += e; break;
        case 'a': bytes_ += '\a'; break;
        case 'b': bytes_ += '\b'; break;
        case 'f': bytes_ += '\f'; break;
        case 'r': bytes_ += '\r'; break;
        case 't': bytes_ += '\t'; break;
        case 'v': bytes_ += '\v'; break;
        default: {
          if (!is_digit(e)) return fail(texts::kUnknownEscape);
          int value = e - '0';
          for (int taken = 1; taken < 3 && !at_end() && is_digit(text_[pos_]); ++taken) {
            value = value * 10 + (text_[pos_++] - '0');
          }
          if (value > 255) return fail(texts::kBadEscape);
          bytes_ += static_cast<char>(value);
        }
      }
      bytes_.append(scan_plain());
    }
    out = Value::make(Kind::kBytes, begin, bytes_.size() - begin);
    make_valid_text(out, has_high_bytes(bytes_of(out)));
    return true;
  }

  // [[...]], [=[...]=], ...: no escapes; one line feed right after the opening bracket is dropped.
  bool read_long_string(Value& out) {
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
    out = Value::make(Kind::kText, content, close - content);
    make_valid_text(out, has_high_bytes(bytes_of(out)));
    pos_ = close + closing.size();
    return true;
  }

  // A bracketed key's text: booleans and numbers as JSON writes them, strings as themselves;
  // false for any other key.
  bool make_key_text(Value& key) {
    std::string text;
    switch (key.type()) {
      case Kind::kText:
      case Kind::kBytes: return true;
      case Kind::kTrue: text = "true"; break;
      case Kind::kFalse: text = "false"; break;
      case Kind::kInteger: text = std::to_string(static_cast<int64_t>(key.word)); break;
      case Kind::kReal: text = json_double_text(std::bit_cast<double>(key.word)); break;
      default: return false;
    }
    key = Value::make(Kind::kBytes, bytes_.size(), text.size());
    bytes_ += text;
    return true;
  }

  bool read_table(Value& out) {
    if (++depth_ > kMaxSavedVariablesDepth) return fail(texts::kNestedTooDeep);  // at the "{"
    ++pos_;
    const size_t mark = open_.size();
    size_t positional = 0;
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
        Value key;
        skip_lua_space();
        if (next_is(0, '"') || next_is(0, '\'')) {
          if (!read_quoted(key)) return false;
        } else if (!read_lua_value(key)) {
          return false;
        }
        skip_lua_space();
        if (!next_is(0, ']')) return fail(texts::kExpectedCloseBracket);
        ++pos_;
        skip_lua_space();
        if (!next_is(0, '=')) return fail(texts::kExpectedEquals);
        ++pos_;
        Value value;
        if (!read_lua_value(value)) return false;
        if (!make_key_text(key)) return fail(texts::kBadTableKey);
        open_.push_back({key, value});
      } else if (!read_named_or_positional(positional)) {
        return false;
      }
      skip_lua_space();
      if (next_is(0, ',') || next_is(0, ';')) ++pos_;
    }

    out = close_table(mark, positional);
    return true;
  }

  // The table whose entries are open_'s from `mark` on, in its final shape: positional entries
  // only (or none) are an array; keys exactly "1".."n" without positional entries are an array in
  // index order; anything else is an object in key order, where the later entry of a key wins and
  // positional entry k is stored under the key "k", over a keyed entry of that key.
  Value close_table(size_t mark, size_t positional) {
    const size_t count = open_.size() - mark;
    Value out;
    if (positional == count) {
      out = Value::make(Kind::kList, store_.lists_.size(), count);
      for (size_t i = mark; i < open_.size(); ++i) store_.lists_.push_back(open_[i].value);
      open_.resize(mark);
      return out;
    }
    const bool mixed = positional != 0;
    if (mixed) {
      size_t k = 0;
      for (size_t i = mark; i < open_.size(); ++i) {
        if (open_[i].key.type() != Kind::kPosition) continue;
        const std::string index = std::to_string(++k);
        open_[i].key = Value::make(Kind::kIndexText, bytes_.size(), index.size());
        bytes_ += index;
      }
    }
    // The keys in byte order, each once: the later entry of a key wins, a positional one over all.
    keys_.clear();
    for (size_t i = 0; i < count; ++i) {
      const Value& key = open_[mark + i].key;
      const std::string_view text = bytes_of(key);
      const size_t rank = key.type() == Kind::kIndexText ? count + i : i;
      keys_.push_back({key_prefix(text.data(), text.size()), text.data(), text.size(), rank, mark + i});
    }
    std::sort(keys_.begin(), keys_.end(), [](const KeyRecord& a, const KeyRecord& b) {
      const int order = compare_keys(a, b);
      return order != 0 ? order < 0 : a.rank < b.rank;
    });
    size_t n = 0;
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (i + 1 < keys_.size() && compare_keys(keys_[i], keys_[i + 1]) == 0) continue;
      keys_[n++] = keys_[i];
    }
    keys_.resize(n);

    if (!mixed && is_sequence(n)) {
      slots_.assign(n, 0);
      for (const KeyRecord& key : keys_) slots_[sequence_index({key.data, key.size}, n) - 1] = key.entry;
      out = Value::make(Kind::kList, store_.lists_.size(), n);
      for (size_t entry : slots_) store_.lists_.push_back(open_[entry].value);
    } else {
      out = Value::make(Kind::kObject, store_.members_.size(), n);
      for (const KeyRecord& record : keys_) {
        Value key = open_[record.entry].key;
        if (key.type() == Kind::kIndexText) key = Value::make(Kind::kBytes, key.word, key.size);
        store_.members_.push_back({key, open_[record.entry].value});
      }
    }
    open_.resize(mark);
    return out;
  }

  // `name = value` when a name is followed by a single "=", else a positional value read from the
  // entry's start.
  bool read_named_or_positional(size_t& positional) {
    const size_t entry = pos_;
    const std::string_view name = read_lua_name();
    if (!name.empty()) {
      skip_lua_space();
      if (next_is(0, '=') && !next_is(1, '=')) {
        ++pos_;
        Value value;
        if (!read_lua_value(value)) return false;
        open_.push_back({Value::make(Kind::kText, entry, name.size()), value});
        return true;
      }
    }
    pos_ = entry;
    Value value;
    if (!read_lua_value(value)) return false;
    open_.push_back({Value::make(Kind::kPosition), value});
    ++positional;
    return true;
  }

  json build(const Value& v) const { return SavedValue(&store_, v).to_json(); }

  bool is_sequence(size_t n) const {
    for (const KeyRecord& key : keys_) {
      if (sequence_index({key.data, key.size}, n) == 0) return false;
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  Error error_;
  SavedVariables& store_;
  std::string& bytes_ = store_.bytes_;  // decoded strings and generated keys
  std::vector<Entry> open_;             // the entries of the tables still open, innermost last
  std::vector<KeyRecord> keys_;         // the keys of the table being closed
  std::vector<size_t> slots_;           // the entries of the sequence table being closed, by index
};

Result<json> read_saved_variables(std::string_view text) {
  SavedVariables store;
  store.outside_text_ = text;
  return SavedVariablesReader(text, store).read_all();
}

Result<SavedVariables> read_saved_variables_file(std::string text) {
  SavedVariables file;
  file.owned_text_ = std::move(text);
  file.owns_text_ = true;
  KM_TRY(SavedVariablesReader(file.owned_text_, file).read_file());
  return file;
}

double SavedValue::real() const { return std::bit_cast<double>(value_.word); }

std::string_view SavedValue::string() const { return file_->bytes_of(value_); }

SavedValue SavedValue::item(size_t index) const {
  if (is_object()) return {file_, file_->members_[value_.word + index].value};
  return {file_, file_->elements(value_)[index]};
}

std::string_view SavedValue::key(size_t index) const {
  return file_->bytes_of(file_->members_[value_.word + index].key);
}

std::optional<SavedValue> SavedValue::find(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  const auto first = file_->members_.begin() + static_cast<std::ptrdiff_t>(value_.word);
  const auto last = first + static_cast<std::ptrdiff_t>(value_.size);
  const auto found = std::lower_bound(
      first, last, key, [&](const Entry& member, std::string_view k) { return file_->bytes_of(member.key) < k; });
  if (found == last || file_->bytes_of(found->key) != key) return std::nullopt;
  return SavedValue(file_, found->value);
}

json SavedValue::to_json() const {
  switch (type()) {
    case Kind::kNull: return nullptr;
    case Kind::kTrue: return true;
    case Kind::kFalse: return false;
    case Kind::kInteger: return integer();
    case Kind::kReal: return real();
    case Kind::kText:
    case Kind::kBytes: return json(string());
    case Kind::kObject: {
      json out(json::value_t::object);
      auto& members = out.get_ref<json::object_t&>();
      for (size_t i = 0; i < size(); ++i) {
        members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(key(i)),
                             std::forward_as_tuple(item(i).to_json()));
      }
      return out;
    }
    default: {  // an array
      json out(json::value_t::array);
      auto& items = out.get_ref<json::array_t&>();
      items.reserve(size());
      for (size_t i = 0; i < size(); ++i) items.push_back(item(i).to_json());
      return out;
    }
  }
}

std::string_view SavedVariables::name(size_t index) const { return bytes_of(variables_[index].name); }

std::optional<SavedValue> SavedVariables::find(std::string_view name) const {
  const auto found = std::lower_bound(variables_.begin(), variables_.end(), name,
                                      [&](const Variable& v, std::string_view n) { return bytes_of(v.name) < n; });
  if (found == variables_.end() || bytes_of(found->name) != name) return std::nullopt;
  return SavedValue(this, found->value);
}

void free_saved_variables(json& value) {
  if (value.is_array()) {
    auto& items = value.get_ref<json::array_t&>();
    while (!items.empty()) {
      free_saved_variables(items.back());
      items.pop_back();
    }
    json::array_t().swap(items);
  } else if (value.is_object()) {
    auto& members = value.get_ref<json::object_t&>();
    for (auto it = members.rbegin(); it != members.rend(); ++it) free_saved_variables(it->second);
    members.clear();
  }
}

}  // namespace km
