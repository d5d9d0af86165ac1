/*
 * Checks, decodes, encodes and trims UTF-8 held as plain bytes, and formats digests, lists and
 * system errors. utf8_sequence_length is the one judge of what is well formed: validation, lossy
 * decoding and the Unicode trims move through the text by the length it returns, and treat 0 as
 * invalid. decode_at does no checking and relies on that length. The trims return views into the
 * caller's bytes, so the text must outlive them.
 */
#include "core/text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace km {
namespace {

// Length of the well-formed sequence starting at bytes[i], or 0 when it is not one.
// For an invalid start, `invalid_len` gets the length of the maximal invalid subpart.
size_t utf8_sequence_length(std::string_view bytes, size_t i, size_t& invalid_len) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // The caller passes an i below bytes.size(); just the bytes after it are checked against the
  // end.
  const unsigned char b0 = byte(i);
  invalid_len = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte alone. Some lead bytes narrow them to shut out overlong
  // forms (E0 80, F0 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they end in the last branch, as do
  // stray continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // Counts the bytes that still fitted a sequence: E2 82 41 fails at k = 2 with invalid_len 2,
    // so the caller looks at 41 afresh.
    invalid_len = k + 1;
  }
  return need + 1;
}

// Decodes one code point of valid UTF-8 at bytes[i] (length len).
char32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

size_t utf8_char_length(std::string_view bytes, size_t at) {
  size_t invalid = 0;
  return utf8_sequence_length(bytes, at, invalid);
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0, invalid = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time, as most text is.
    if (bytes.size() - i >= 8) {
      uint64_t word;
      // memcpy reads the word at any alignment, and the mask tests the top bit of all eight bytes,
      // so byte order does not matter.
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t n = utf8_sequence_length(bytes, i, invalid);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t codepoint) {
  // The value's range sets the number of bytes, with six bits in each continuation byte: U+20AC is
  // below 0x10000 and becomes E2 82 AC.
  if (codepoint < 0x80) {
    out += static_cast<char>(codepoint);
  } else if (codepoint < 0x800) {
    out += static_cast<char>(0xC0 | (codepoint >> 6));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else if (codepoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codepoint >> 12));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codepoint >> 18));
    out += static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only `text` is folded, so a capital letter in `prefix` can never match.
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, invalid = 0;
  while (i < bytes.size()) {
    const size_t n = utf8_sequence_length(bytes, i, invalid);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // invalid is at least 1, so the loop always advances. A text cut off after E2 82 skips both
      // bytes and gets one U+FFFD, not two.
      i += invalid;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string_view trim_unicode_start(std::string_view text) {
  size_t i = 0, invalid = 0;
  while (i < text.size()) {
    const size_t n = utf8_sequence_length(text, i, invalid);
    // Invalid bytes are not white space: they end the trim and stay in the text.
    if (n == 0 || !is_white_space(decode_at(text, i, n))) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_unicode_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t invalid = 0;
    const size_t n = utf8_sequence_length(text, start, invalid);
    // The sequence must end exactly at `end`. For 20 80 the step back reaches the space, whose
    // length 1 leaves the stray 80 uncovered, so nothing is trimmed.
    if (n == 0 || start + n != end || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed, and a byte from 0x80 up would then give a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string os_error_text(int errno_value) {
  char buffer[256];
  // The GNU strerror_r returns the text and may leave buffer untouched, so the returned pointer is
  // the one to read.
  const char* description = strerror_r(errno_value, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // On Linux both categories hold errno values; in another category the number means something
  // else, so that category's own message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Call this right after the failing call, before anything else can change errno.
std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace km
