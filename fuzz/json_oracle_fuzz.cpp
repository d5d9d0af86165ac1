// The record reader's text source (the quick scan, and RapidJSON's reader alone) against
// RapidJSON's reader built plainly: without its SSE2 paths, with its encoding check on for every
// text, numbers converted here by the C library. Both must accept the same texts with the same
// tokens and refuse the rest with the same text at the same place.
//
// The record reader adds one rule, that an escaped low surrogate half needs a high half before
// it; the plain reader is given that rule by turning the first lone low half into a lone high
// half, which it refuses at the same backslash. The half is found here by following the strings
// from the start, not the way the record reader finds it.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#undef RAPIDJSON_SSE2
#undef RAPIDJSON_SSE42
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "core/json_read.h"

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

std::string position(std::string_view text, size_t offset) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string double_entry(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return "double " + std::to_string(bits);
}

std::optional<unsigned> hex4_at(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// The backslash of the first escaped low half without a high half before it, in a string the
// plain reader would reach; kNone when there is none before it stops at another fault.
size_t first_unpaired_low_half(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) return kNone;
    if (text[i + 1] != 'u') {
      ++i;
      continue;
    }
    const auto unit = hex4_at(text, i + 2);
    if (!unit) return kNone;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return i;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = text.substr(i + 6, 2) == "\\u" ? hex4_at(text, i + 8) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return kNone;  // refused there as it is
      i += 11;
      continue;
    }
    i += 5;
  }
  return kNone;
}

// Every event of the plain reader, one line each, in the words of `ours` below.
struct PlainListing {
  rapidjson::StringStream& stream;  // stands at a number's or string's start while it is handed over
  std::string out;
  size_t too_big_at = kNone;

  bool line(const std::string& entry) {
    out += entry;
    out += '\n';
    return true;
  }
  bool Null() { return line("null"); }
  bool Bool(bool b) { return line(b ? "true" : "false"); }
  bool Int(int) { std::abort(); }
  bool Uint(unsigned) { std::abort(); }
  bool Int64(int64_t) { std::abort(); }
  bool Uint64(uint64_t) { std::abort(); }
  bool Double(double) { std::abort(); }
  // An integer when one fits (u64, or i64 for a negative one), else the nearest double; too big
  // when no double holds it.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const std::string text(s, n);
    if (text.find_first_of(".eE") == std::string::npos) {
      char* end = nullptr;
      errno = 0;
      if (text[0] == '-') {
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (errno == 0 && *end == '\0') return line(value == 0 ? "uint 0" : "int " + std::to_string(value));
      } else {
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (errno == 0 && *end == '\0') return line("uint " + std::to_string(value));
      }
    }
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL)) {
      too_big_at = stream.Tell();
      return false;
    }
    return line(double_entry(value));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return line("string " + hex(std::string_view(s, n))); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return line("key " + hex(std::string_view(s, n))); }
  bool StartObject() { return line("{"); }
  bool EndObject(rapidjson::SizeType) { return line("}"); }
  bool StartArray() { return line("["); }
  bool EndArray(rapidjson::SizeType) { return line("]"); }
};

std::string plain(std::string_view text) {
  // The reader stops at the NUL after the copy, as at any NUL; its UTF-8 check may take up to
  // three bytes from there.
  std::string copy(text);
  if (const size_t at = first_unpaired_low_half(text); at != kNone) {
    copy.replace(at + 2, 4, "D800");
    if (at + 6 < text.size() && copy[at + 6] == '\\') copy[at + 6] = ' ';
  }
  copy.append(3, '\0');
  rapidjson::StringStream stream(copy.c_str());
  PlainListing listing{stream, {}};
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
               rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, listing);
  if (reader.HasParseError()) {
    const bool too_big = listing.too_big_at != kNone;
    std::string message =
        rapidjson::GetParseError_En(too_big ? rapidjson::kParseErrorNumberTooBig : reader.GetParseErrorCode());
    if (!message.empty() && message.back() == '.') message.pop_back();
    return listing.out + "error " + message + position(text, too_big ? listing.too_big_at : reader.GetErrorOffset()) +
           '\n';
  }
  size_t i = stream.Tell();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size()) return listing.out + "error trailing characters" + position(text, i) + '\n';
  return listing.out + "end\n";
}

std::string ours(std::string_view text, km::jr::TextSource::Reader which) {
  using km::jr::Tok;
  km::jr::TextSource src(text, which);
  std::string out;
  for (;;) {
    auto token = src.peek();
    if (!token.ok()) return out + "error " + token.error() + '\n';
    switch (token->kind) {
      case Tok::Null: out += "null"; break;
      case Tok::Bool: out += token->boolean ? "true" : "false"; break;
      case Tok::NegInt: out += "int " + std::to_string(token->neg); break;
      case Tok::UInt: out += "uint " + std::to_string(token->uns); break;
      case Tok::Double: out += double_entry(token->dbl); break;
      case Tok::String: out += "string " + hex(token->text); break;
      case Tok::Key: out += "key " + hex(token->text); break;
      case Tok::BeginObject: out += "{"; break;
      case Tok::EndObject: out += "}"; break;
      case Tok::BeginArray: out += "["; break;
      case Tok::EndArray: out += "]"; break;
      case Tok::End: {
        const km::Status end = src.finish();
        return out + (end.ok() ? "end" : "error " + end.error()) + '\n';
      }
    }
    out += '\n';
    src.consume();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string expected = plain(text);
  for (auto which : {km::jr::TextSource::Reader::Quick, km::jr::TextSource::Reader::LibraryOnly}) {
    const std::string got = ours(text, which);
    if (got != expected) {
      std::fprintf(stderr, "%s:\n%s\nplain reader:\n%s\n",
                   which == km::jr::TextSource::Reader::Quick ? "quick scan" : "library only", got.c_str(),
                   expected.c_str());
      std::abort();
    }
  }
  return 0;
}
