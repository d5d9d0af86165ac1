#include "core/json_quick_scan.h"

#include <cstring>
#include <vector>

// The quick scan reads strings 16 bytes at a time with SSE2 (part of every x86-64 processor).
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_tape_token.h"
#include "core/text.h"

namespace km::jr::detail {

namespace {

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

}  // namespace

bool quick_scan(std::string_view text, Tape& tape, std::string& decoded, size_t& value_end) {
  QuickReader quick(text, tape, decoded);
  return quick.read(value_end);
}

}  // namespace km::jr::detail
