#include "core/json_tape.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

// RapidJSON's reader is built without its own SSE2 paths: in 1.1 their string scan stops only at
// bytes up to 0x19, so a raw 0x1A-0x1F inside a string that runs past its first aligned block
// would be taken as text when the encoding check is off. Its byte-at-a-time scan rejects every
// byte below 0x20. This is the only file that includes RapidJSON's reader.
#undef RAPIDJSON_SSE2
#undef RAPIDJSON_SSE42
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "core/allocator_tuning.h"
#include "core/json_quick_scan.h"
#include "core/json_read.h"
#include "core/json_tape_token.h"
#include "core/text.h"

namespace km::jr {

using detail::is_high_half;
using detail::is_low_half;
using detail::number_token;
using detail::read_hex4;
using detail::tape_token;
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

// Appends every event of RapidJSON's reader to the tape. Where the stream stands when an event
// arrives: past a literal; on a bracket, which the iterative reader steps over after the event;
// at the start of a string or number, which the reader scans with a copy of the stream. So a
// literal's end, a bracket's end (one past it), and a string's or number's start are recorded.
struct TapeWriter {
  detail::Tape& tape;
  const char* base;
  rapidjson::InsituStringStream& stream;
  std::vector<uint32_t> open;               // tape positions of the containers not closed yet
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
// size up is a large block of core/allocator_tuning.h, on huge pages and reused.
constexpr size_t kMappedTapeBytes = kHugePageBytes;

}  // namespace

detail::Tape::~Tape() {
  if (mapped_bytes_)
    unmap_large_block(data_, mapped_bytes_);
  else
    delete[] data_;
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
  if (mapped_bytes_)
    unmap_large_block(data_, mapped_bytes_);
  else
    delete[] data_;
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
    if (detail::quick_scan(text, tape_, decoded_, value_end_)) {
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
    syntax_error_ =
        Error{message + position_suffix(text, too_big ? *writer.number_too_big_at : reader.GetErrorOffset())};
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

}  // namespace km::jr
