#include "core/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

// The quick scan reads strings 16 bytes at a time with SSE2 (part of every x86-64 processor).
// RapidJSON's reader is built without its own SSE2 paths: in 1.1 their string scan stops only at
// bytes up to 0x19, so a raw 0x1A-0x1F inside a string that runs past its first aligned block
// would be taken as text when the encoding check is off. Its byte-at-a-time scan rejects every
// byte below 0x20. This is the only file that includes RapidJSON's reader.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#undef RAPIDJSON_SSE2
#undef RAPIDJSON_SSE42
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "core/memory.h"
#include "core/text.h"

namespace km::jr {

using detail::TapeToken;

namespace {

// Iterative: the reader keeps its own stack, so no input depth can reach the thread's stack. In
// place: strings are decoded inside the source's own copy of the text, so the tape points at them
// instead of copying each one.
// Numbers reach the writer as their text and are converted there: RapidJSON 1.1's own conversion
// reads past its power-of-ten table for a number with some hundred digits after the point (a crash
// any document could cause), while std::from_chars is exact and bounded.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag |
                                 rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
// The reader's own UTF-8 check, with its exact error and offset, for a text that is not all valid
// UTF-8. A text that is needs no check inside the reader: validating it in one pass up front is
// several times faster than the reader's check of every string.
constexpr unsigned kValidatingParseFlags = kParseFlags | rapidjson::kParseValidateEncodingFlag;

// The tape's offsets are 32-bit; no document the application reads comes near this.
constexpr size_t kMaxDocumentBytes = std::numeric_limits<uint32_t>::max() - 1;

// The reader's own texts.
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kEndOfInput = "EOF while parsing a value";
constexpr std::string_view kDocumentTooLarge = "the document is larger than 4 GiB";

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

TapeToken tape_token(Tok kind) {
  TapeToken t;
  t.uns = 0;
  t.end = 0;
  t.kind = kind;
  t.boolean = false;
  return t;
}

// The value of the four hexadecimal digits at p (before `end`); false when there are not four.
bool read_hex4(const char* p, const char* end, unsigned& value) {
  if (end - p < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    value = value * 16 + digit;
  }
  return true;
}

bool is_high_half(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_half(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where the first escape of a low surrogate half without a high half before it ("\uDC00" to
// "\uDFFF") begins, or npos. RapidJSON's reader refuses a high half without its low half but
// takes a lone low half for a character, and stores bytes that are not UTF-8.
// Escapes are paired from the left, as the reader pairs them inside a string; a backslash outside
// a string is an error of its own, where the reader stops before anything found past it matters.
// The search also ends where the reader stops: at a high half without its low half, and at "\u"
// without four hexadecimal digits.
size_t first_lone_low_half(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)))) != nullptr) {
    if (end - p < 2) break;
    if (p[1] != 'u') {
      p += 2;
      continue;
    }
    unsigned unit = 0;
    if (!read_hex4(p + 2, end, unit)) break;
    if (is_low_half(unit)) return static_cast<size_t>(p - begin);
    if (is_high_half(unit)) {
      unsigned low = 0;
      if (end - p < 12 || p[6] != '\\' || p[7] != 'u' || !read_hex4(p + 8, end, low) || !is_low_half(low)) break;
      p += 12;
      continue;
    }
    p += 6;
  }
  return std::string_view::npos;
}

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

// The tape entry of a valid JSON number's text: an integer when one fits, else the nearest double
// (zero below the smallest); none when the number is too big for any double.
std::optional<TapeToken> number_token(std::string_view text) {
  const char* s = text.data();
  const char* end = s + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.front() == '-') {
      int64_t value = 0;
      if (auto r = std::from_chars(s, end, value); r.ec == std::errc() && r.ptr == end) {
        if (value >= 0) {
          TapeToken t = tape_token(Tok::UInt);
          t.uns = static_cast<uint64_t>(value);
          return t;
        }
        TapeToken t = tape_token(Tok::NegInt);
        t.neg = value;
        return t;
      }
    } else {
      uint64_t value = 0;
      if (auto r = std::from_chars(s, end, value); r.ec == std::errc() && r.ptr == end) {
        TapeToken t = tape_token(Tok::UInt);
        t.uns = value;
        return t;
      }
    }
  }
  TapeToken t = tape_token(Tok::Double);
  const auto r = std::from_chars(s, end, t.dbl);
  if (r.ec == std::errc() && r.ptr == end) return t;
  const auto magnitude = leading_exponent(text);
  if (magnitude && *magnitude > 0) return std::nullopt;
  t.dbl = text.front() == '-' ? -0.0 : 0.0;  // below the smallest double: zero
  return t;
}

// Appends every event of RapidJSON's reader to the tape. Where the stream stands when an event
// arrives: past a literal; on a bracket, which the iterative reader steps over after the event;
// at the start of a string or number, which the reader scans with a copy of the stream. So a
// literal's end, a bracket's end (one past it), and a string's or number's start are recorded.
struct TapeWriter {
  detail::Tape& tape;
  const char* base;
  rapidjson::InsituStringStream& stream;
  std::vector<uint32_t> open;  // tape positions of the containers not closed yet
  std::optional<size_t> number_too_big_at;  // where a number that no double holds begins

  bool add(TapeToken t, size_t offset) {
    t.end = static_cast<uint32_t>(offset);
    tape.push_back(t);
    return true;
  }
  bool scalar(TapeToken t) { return add(t, stream.Tell()); }
  bool bracket(Tok kind) { return add(tape_token(kind), stream.Tell() + 1); }

  bool Null() { return scalar(tape_token(Tok::Null)); }
  bool Bool(bool b) {
    TapeToken t = tape_token(Tok::Bool);
    t.boolean = b;
    return scalar(t);
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    if (i >= 0) return Uint64(static_cast<uint64_t>(i));
    TapeToken t = tape_token(Tok::NegInt);
    t.neg = i;
    return scalar(t);
  }
  bool Uint64(uint64_t u) {
    TapeToken t = tape_token(Tok::UInt);
    t.uns = u;
    return scalar(t);
  }
  bool Double(double d) {
    TapeToken t = tape_token(Tok::Double);
    t.dbl = d;
    return scalar(t);
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    auto t = number_token(std::string_view(s, n));
    if (!t) {
      number_too_big_at = static_cast<size_t>(s - base);
      return false;
    }
    return scalar(*t);
  }
  bool text_token(Tok kind, const char* s, rapidjson::SizeType n) {
    TapeToken t = tape_token(kind);
    t.str.at = static_cast<uint32_t>(s - base);
    t.str.length = n;
    return add(t, t.str.at - 1);  // the opening quote; the text starts after it
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return text_token(Tok::String, s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return text_token(Tok::Key, s, n); }
  // A container's opening entry learns its length when it closes.
  bool start(Tok kind) {
    open.push_back(static_cast<uint32_t>(tape.size()));
    return bracket(kind);
  }
  bool finish(Tok kind, rapidjson::SizeType length) {
    tape[open.back()].uns = length;
    open.pop_back();
    return bracket(kind);
  }
  bool StartObject() { return start(Tok::BeginObject); }
  bool EndObject(rapidjson::SizeType members) { return finish(Tok::EndObject, members); }
  bool StartArray() { return start(Tok::BeginArray); }
  bool EndArray(rapidjson::SizeType elements) { return finish(Tok::EndArray, elements); }
};

// The quick reader. Most documents are plain: valid UTF-8, numbers without an exponent, escapes
// that stand for whole characters. For these one scan builds exactly the tape RapidJSON's reader
// builds (the same tokens, lengths, strings and offsets), without copying the text: strings are
// read where they stand, and only those with escapes are decoded, into a buffer of their own. It
// gives up on anything else, every error among it; RapidJSON's reader then reads the document
// from the start and reports what it finds, with its own texts and positions.
class QuickReader {
 public:
  QuickReader(std::string_view text, detail::Tape& tape, std::string& decoded)
      : text_(text), base_(text.data()), end_(text.data() + text.size()), tape_(tape), decoded_(decoded) {}

  // True when the whole value was read; `value_end` is then just past it.
  bool read(size_t& value_end) {
    const char* p = skip_space(base_);
    for (;;) {
      // A value starts at p.
      if (p == end_) return false;
      if (*p == '{' || *p == '[') {
        const bool object = *p == '{';
        open_.push_back(Open{static_cast<uint32_t>(tape_.size()), 0, object});
        push(tape_token(object ? Tok::BeginObject : Tok::BeginArray), p + 1);
        p = skip_space(p + 1);
        const bool empty = p != end_ && *p == (object ? '}' : ']');
        if (!empty) {
          if (object && !(p = key(p))) return false;
          continue;
        }
      } else {
        switch (*p) {
          case '"': p = string(p, Tok::String); break;
          case 't': p = literal(p, "true", Tok::Bool, true); break;
          case 'f': p = literal(p, "false", Tok::Bool, false); break;
          case 'n': p = literal(p, "null", Tok::Null, false); break;
          default: p = number(p); break;
        }
        if (!p) return false;
        if (open_.empty()) {
          value_end = offset(p);
          return true;
        }
        ++open_.back().count;
        p = skip_space(p);
      }
      // Inside a container, after a value or on the closing bracket of an empty one.
      for (;;) {
        if (p == end_) return false;
        const Open top = open_.back();
        if (*p == (top.object ? '}' : ']')) {
          tape_[top.at].uns = top.count;
          push(tape_token(top.object ? Tok::EndObject : Tok::EndArray), p + 1);
          open_.pop_back();
          ++p;
          if (open_.empty()) {
            value_end = offset(p);
            return true;
          }
          ++open_.back().count;
          p = skip_space(p);
          continue;
        }
        if (*p != ',') return false;
        p = skip_space(p + 1);
        if (top.object && !(p = key(p))) return false;
        break;
      }
    }
  }

 private:
  struct Open {
    uint32_t at;     // the tape entry that opened the container
    uint32_t count;  // its members or elements so far
    bool object;
  };

  uint32_t offset(const char* p) const { return static_cast<uint32_t>(p - base_); }
  void push(TapeToken t, const char* end) {
    t.end = offset(end);
    tape_.push_back(t);
  }

  const char* skip_space(const char* p) const {
    while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
  }

  // A key, the colon and the space up to its value; null when that is not what stands at p.
  const char* key(const char* p) {
    if (p == end_ || *p != '"' || !(p = string(p, Tok::Key))) return nullptr;
    p = skip_space(p);
    if (p == end_ || *p != ':') return nullptr;
    return skip_space(p + 1);
  }

  const char* literal(const char* p, std::string_view word, Tok kind, bool value) {
    if (static_cast<size_t>(end_ - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
    TapeToken t = tape_token(kind);
    t.boolean = value;
    push(t, p + word.size());
    return p + word.size();
  }

  // A number with no exponent and a length no double can overflow; its tape entry records where
  // it starts.
  const char* number(const char* p) {
    const char* start = p;
    if (p != end_ && *p == '-') ++p;
    if (p == end_ || *p < '0' || *p > '9') return nullptr;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && *p >= '0' && *p <= '9') ++p;
    }
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_ || *p < '0' || *p > '9') return nullptr;
      while (p != end_ && *p >= '0' && *p <= '9') ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) return nullptr;
    if (p - start > 300) return nullptr;
    auto t = number_token(std::string_view(start, static_cast<size_t>(p - start)));
    if (!t) return nullptr;
    push(*t, start);
    return p;
  }

  // The string whose opening quote is at p, as a String or Key entry; just past its closing quote.
  const char* string(const char* p, Tok kind) {
    const char* const quote = p;
    const char* const start = ++p;
    for (;;) {
      p = plain_run(p);
      if (p == end_) return nullptr;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        TapeToken t = tape_token(kind);
        t.str.at = offset(start);
        t.str.length = static_cast<uint32_t>(p - start);
        push(t, quote);
        return p + 1;
      }
      if (c == '\\') return escaped_string(quote, start, p, kind);
      if (c < 0x20) return nullptr;
      const size_t n = utf8_char_length(text_, offset(p));
      if (n == 0) return nullptr;
      p += n;
    }
  }

  // The rest of a string from its first escape at p, decoded into the buffer of decoded strings.
  const char* escaped_string(const char* quote, const char* start, const char* p, Tok kind) {
    const size_t at = decoded_.size();
    decoded_.append(start, p);
    for (;;) {
      const char* run = p;
      p = plain_run(p);
      decoded_.append(run, p);
      if (p == end_) return nullptr;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\') {
        if (!(p = escape(p))) return nullptr;
        continue;
      }
      if (c < 0x20) return nullptr;
      const size_t n = utf8_char_length(text_, offset(p));
      if (n == 0) return nullptr;
      decoded_.append(p, n);
      p += n;
    }
    TapeToken t = tape_token(kind);
    t.str.at = static_cast<uint32_t>(at);
    t.str.length = static_cast<uint32_t>(decoded_.size() - at);
    t.boolean = true;  // the text is in the buffer of decoded strings
    push(t, quote);
    return p + 1;
  }

  // One escape at p, appended decoded; just past it.
  const char* escape(const char* p) {
    if (end_ - p < 2) return nullptr;
    switch (p[1]) {
      case '"': decoded_ += '"'; return p + 2;
      case '\\': decoded_ += '\\'; return p + 2;
      case '/': decoded_ += '/'; return p + 2;
      case 'b': decoded_ += '\b'; return p + 2;
      case 'f': decoded_ += '\f'; return p + 2;
      case 'n': decoded_ += '\n'; return p + 2;
      case 'r': decoded_ += '\r'; return p + 2;
      case 't': decoded_ += '\t'; return p + 2;
      case 'u': break;
      default: return nullptr;
    }
    unsigned codepoint = 0;
    if (!read_hex4(p + 2, end_, codepoint)) return nullptr;
    p += 6;
    if (is_high_half(codepoint) || is_low_half(codepoint)) {
      // Only a whole pair: a high half followed by the escape of a low half.
      unsigned low = 0;
      if (!is_high_half(codepoint) || end_ - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end_, low) ||
          !is_low_half(low))
        return nullptr;
      codepoint = (((codepoint - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
      p += 6;
    }
    append_utf8(decoded_, codepoint);
    return p;
  }

  // Past the bytes from p that a string holds as they are: printable ASCII other than the quote
  // and the backslash. Sixteen at a time while that many remain.
  const char* plain_run(const char* p) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end_ - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                        _mm_cmpeq_epi8(_mm_max_epu8(bytes, control), control));
      // The sign bit marks bytes above 0x7F.
      const int mask = _mm_movemask_epi8(stop) | _mm_movemask_epi8(bytes);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (p != end_) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    return p;
  }

  const std::string_view text_;
  const char* const base_;
  const char* const end_;
  detail::Tape& tape_;
  std::string& decoded_;
  std::vector<Open> open_;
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

// Where the token that begins at `start` ends: strings and numbers are recorded by their start.
size_t token_end(std::string_view text, const TapeToken& t) {
  size_t i = t.end;
  switch (t.kind) {
    case Tok::String:
    case Tok::Key:
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == '"') {
          return i + 1;
        }
      }
      return text.size();
    case Tok::UInt:
    case Tok::NegInt:
    case Tok::Double:
      while (i < text.size() && std::strchr("0123456789+-.eE", text[i]) != nullptr && text[i] != '\0') ++i;
      return i;
    default: return t.end;
  }
}

}  // namespace

// ---- sources ----

namespace {

// A tape is written once, front to back, and read once: for a large document it is the parse's
// biggest block of fresh memory (a catalog's tape is larger than its text). So a tape from this
// size up is a large block of core/memory.h, on huge pages and reused.
constexpr size_t kMappedTapeBytes = kHugePageBytes;

}  // namespace

detail::Tape::~Tape() {
  if (mapped_bytes_) unmap_large_block(data_, mapped_bytes_);
  else delete[] data_;
}

void detail::Tape::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  TapeToken* grown = nullptr;
  size_t mapped_bytes = capacity * sizeof(TapeToken);
  if (mapped_bytes >= kMappedTapeBytes) grown = static_cast<TapeToken*>(map_large_block(mapped_bytes));
  if (grown) {
    capacity = mapped_bytes / sizeof(TapeToken);
  } else {
    mapped_bytes = 0;
    grown = new TapeToken[capacity];  // trivially constructed: left uninitialised
  }
  if (size_) std::memcpy(grown, data_, size_ * sizeof(TapeToken));
  if (mapped_bytes_) unmap_large_block(data_, mapped_bytes_);
  else delete[] data_;
  data_ = grown;
  capacity_ = capacity;
  mapped_bytes_ = mapped_bytes;
}

void detail::Tape::grow() { reserve(capacity_ < 8 ? 16 : capacity_ * 2); }

Token Source::token_at(size_t index) const {
  const TapeToken& t = tape_[index];
  Token out;
  out.kind = t.kind;
  switch (t.kind) {
    case Tok::Bool: out.boolean = t.boolean; break;
    case Tok::NegInt: out.neg = t.neg; break;
    case Tok::UInt: out.uns = t.uns; break;
    case Tok::Double: out.dbl = t.dbl; break;
    case Tok::String:
    case Tok::Key: out.text = text_of(t); break;
    default: break;
  }
  return out;
}

Result<Token> Source::past_end() const {
  if (syntax_error_) return *syntax_error_;
  return Token{Tok::End};
}

std::string Source::located(std::string_view message) const {
  if (!has_positions_) return std::string(message);
  const size_t end = last_consumed_ == kNone ? 0 : token_end(text_, tape_[last_consumed_]);
  const size_t last_byte = end == 0 ? 0 : end - 1;
  return std::string(message) + position_suffix(text_, last_byte);
}

TextSource::TextSource(std::string_view text, Reader reader) {
  text_ = text;
  has_positions_ = true;
  if (text.size() > kMaxDocumentBytes) {
    syntax_error_ = Error{std::string(kDocumentTooLarge)};
    return;
  }
  // About one token for every 13 bytes in a typical catalog; reserving for one in 8 makes growing
  // the tape rare.
  tape_.reserve(text.size() / 8 + 8);
  if (reader == Reader::Quick) {
    QuickReader quick(text, tape_, decoded_);
    if (quick.read(value_end_)) {
      strings_ = text.data();
      decoded_strings_ = decoded_.data();
      read_quickly_ = true;
      return;
    }
    tape_.clear();
    decoded_.clear();
  }
  read_with_library();
}

void TextSource::read_with_library() {
  const std::string_view text = text_;
  // The reader stops at the first NUL after the copy. Its UTF-8 check takes every byte of a
  // sequence before it looks at them, so a sequence cut short at the end takes up to three bytes
  // from there: they are NULs too.
  buffer_.reserve(text.size() + 3);
  buffer_.assign(text);
  buffer_.append(3, '\0');
  // A lone low half is refused as a lone high half is, in the reader's words and at its backslash:
  // the reader's copy has a high half there, with no escape straight after it.
  if (const size_t at = first_lone_low_half(text); at != std::string_view::npos) {
    buffer_.replace(at + 2, 4, "D800");
    if (at + 6 < text.size() && buffer_[at + 6] == '\\') buffer_[at + 6] = ' ';
  }
  rapidjson::InsituStringStream stream(buffer_.data());
  TapeWriter writer{tape_, buffer_.data(), stream};
  rapidjson::Reader reader;
  if (is_valid_utf8(text))
    reader.Parse<kParseFlags>(stream, writer);
  else
    reader.Parse<kValidatingParseFlags>(stream, writer);
  if (reader.HasParseError()) {
    const bool too_big = reader.GetParseErrorCode() == rapidjson::kParseErrorTermination && writer.number_too_big_at;
    std::string message =
        rapidjson::GetParseError_En(too_big ? rapidjson::kParseErrorNumberTooBig : reader.GetParseErrorCode());
    if (!message.empty() && message.back() == '.') message.pop_back();
    syntax_error_ = Error{message + position_suffix(text, too_big ? *writer.number_too_big_at : reader.GetErrorOffset())};
  }
  value_end_ = stream.Tell();
  strings_ = buffer_.data();
}

std::string TextSource::tape_listing() const {
  std::string out;
  for (size_t i = 0; i < tape_.size(); ++i) {
    const TapeToken& t = tape_[i];
    out += std::to_string(static_cast<int>(t.kind)) + " " + describe(token_at(i)) + " end " + std::to_string(t.end);
    if (t.kind == Tok::BeginArray || t.kind == Tok::BeginObject) out += " length " + std::to_string(t.uns);
    if (t.kind == Tok::Double && std::signbit(t.dbl)) out += " negative";
    out += '\n';
  }
  if (syntax_error_) return out + "error " + syntax_error_->text + '\n';
  return out + "value end " + std::to_string(value_end_) + '\n';
}

Status TextSource::finish() {
  if (syntax_error_) return *syntax_error_;
  size_t i = value_end_;
  const std::string_view text = text_;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size()) return err("trailing characters" + position_suffix(text, i));
  return ok_status();
}

TreeSource::TreeSource(const json& value) {
  struct Frame {
    json::const_iterator at, end;
    bool object;
  };
  std::vector<Frame> stack;
  auto add_text = [&](Tok kind, std::string_view text) {
    TapeToken t = tape_token(kind);
    t.str.at = static_cast<uint32_t>(buffer_.size());
    t.str.length = static_cast<uint32_t>(text.size());
    buffer_.append(text);
    tape_.push_back(t);
  };
  // Emits one value; a container's contents follow from the stack.
  auto emit = [&](const json& v) {
    TapeToken t = tape_token(Tok::Null);
    switch (v.type()) {
      case json::value_t::boolean:
        t.kind = Tok::Bool;
        t.boolean = v.get<bool>();
        break;
      case json::value_t::number_unsigned:
        t.kind = Tok::UInt;
        t.uns = v.get<uint64_t>();
        break;
      case json::value_t::number_integer: {
        const int64_t i = v.get<int64_t>();
        if (i < 0) {
          t.kind = Tok::NegInt;
          t.neg = i;
        } else {
          t.kind = Tok::UInt;
          t.uns = static_cast<uint64_t>(i);
        }
        break;
      }
      case json::value_t::number_float:
        t.kind = Tok::Double;
        t.dbl = v.get<double>();
        break;
      case json::value_t::string: add_text(Tok::String, v.get_ref<const std::string&>()); return;
      case json::value_t::object:
        t.kind = Tok::BeginObject;
        t.uns = v.size();
        stack.push_back(Frame{v.cbegin(), v.cend(), true});
        break;
      case json::value_t::array:
        t.kind = Tok::BeginArray;
        t.uns = v.size();
        stack.push_back(Frame{v.cbegin(), v.cend(), false});
        break;
      default: break;
    }
    tape_.push_back(t);
  };
  emit(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.at == top.end) {
      const bool object = top.object;
      stack.pop_back();
      tape_.push_back(tape_token(object ? Tok::EndObject : Tok::EndArray));
      continue;
    }
    const json::const_iterator member = top.at++;
    if (top.object) add_text(Tok::Key, member.key());
    emit(*member);  // may grow the stack: `top` is not used after this
  }
  strings_ = buffer_.data();
}

// ---- readers ----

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
  return Error{src.located(kEndOfInput)};
}

[[gnu::noinline]] Error too_deep(Source& src) { return Error{src.located(kRecursionLimit)}; }

bool is(const TapeToken* t, Tok kind) { return t && t->kind == kind; }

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
  if (is(t, Tok::NegInt)) {
    const Token token = src.peek().value();
    src.consume();
    return Error{src.located("invalid value: " + describe(token) + ", expected u64")};
  }
  return unexpected(src, "u64");
}

Result<uint32_t> read_u32(Source& src) {
  const TapeToken* t = src.current();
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
  DepthScope scope(src);
  if (scope.too_deep()) return too_deep(src);
  for (;;) {
    const TapeToken* t = src.current();
    if (!t) return end_of_tape(src);
    if (t->kind == Tok::EndArray) {
      src.consume();
      return ok_status();
    }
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
        value[std::move(key)] = std::move(member);
        return ok_status();
      }));
      return value;
    }
    default: return unexpected(src, "a value");
  }
}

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
  if (field.presence == Presence::Optional && is(src.current(), Tok::Null)) {
    src.consume();
    return ok_status();
  }
  return field.read(src);
}

// The index of the field named `key`, or `count`. Documents usually give the keys in declaration
// order, so the search starts after the field matched last.
size_t find_field(const Field* fields, size_t count, std::string_view key, size_t hint) {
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
      const size_t index = find_field(fields, count, src.text_of(*t), hint);
      src.consume();
      if (index == count) {
        KM_TRY(skip_value(src));
        continue;
      }
      const uint64_t bit = uint64_t{1} << index;
      if (seen & bit) return field_error(src, "duplicate field", fields[index].name);
      seen |= bit;
      hint = index + 1;
      KM_TRY(read_field_value(src, fields[index]));
    }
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
          if (fields[missing].presence == Presence::Required) return invalid_length(src, missing, struct_name, count);
        }
        return ok_status();
      }
      KM_TRY(read_field_value(src, fields[index]));
    }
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

Status read_document(std::string_view text, FnRef<Status(Source&)> read_top) {
  TextSource src(text);
  KM_TRY(read_top(src));
  return src.finish();
}

}  // namespace km::jr
