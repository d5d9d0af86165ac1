// Making tape entries, shared by the two readers that fill a text source's tape (the quick scan
// and RapidJSON's reader): the plain entry of a token, a number's entry from its text, and the
// \u escapes' hexadecimal digits and surrogate halves. Every token passes through here, so all of
// it is inline.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json_tape.h"

namespace km::jr::detail {

inline TapeToken tape_token(Tok kind) {
  TapeToken t;
  t.uns = 0;
  t.end = 0;
  t.kind = kind;
  t.boolean = false;
  return t;
}

// The value of the four hexadecimal digits at p (before `end`); false when there are not four.
inline bool read_hex4(const char* p, const char* end, unsigned& value) {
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

inline bool is_high_half(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_half(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The decimal exponent of the first significant digit of a valid JSON number's text, or none when
// every digit is zero. Tells an overflow from an underflow when from_chars answers out of range.
inline std::optional<long long> leading_exponent(std::string_view text) {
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
inline std::optional<TapeToken> number_token(std::string_view text) {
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

}  // namespace km::jr::detail
