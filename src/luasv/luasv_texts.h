// Every text the SavedVariables reader answers. All but kUnterminatedLongString are shown behind
// "SavedVariables line {n}: " (see `line_error`).
#pragma once

#include <string>
#include <string_view>

namespace km::luasv_texts {

inline constexpr std::string_view kExpectedVariableName = "expected a variable name";
inline constexpr std::string_view kExpectedEquals = "expected =";
inline constexpr std::string_view kUnexpectedEnd = "unexpected end";
inline constexpr std::string_view kUnexpectedCharacter = "unexpected character";
inline constexpr std::string_view kNestedTooDeep = "tables nested too deep";
inline constexpr std::string_view kUnterminatedTable = "unterminated table";
inline constexpr std::string_view kExpectedCloseBracket = "expected ]";
inline constexpr std::string_view kBadTableKey = "bad table key";
inline constexpr std::string_view kUnterminatedString = "unterminated string";
inline constexpr std::string_view kUnknownEscape = "unknown escape";
inline constexpr std::string_view kBadEscape = "bad escape";
inline constexpr std::string_view kBadLongString = "bad long string";
// The one message that goes out without a line prefix.
inline constexpr std::string_view kUnterminatedLongString = "unterminated long string";

inline std::string unexpected_name(std::string_view name) { return "unexpected " + std::string(name); }
inline std::string bad_number(std::string_view text) { return "bad number " + std::string(text); }

inline std::string line_error(size_t line, std::string_view message) {
  return "SavedVariables line " + std::to_string(line) + ": " + std::string(message);
}

}  // namespace km::luasv_texts
