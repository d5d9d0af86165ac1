// Text helpers shared by every subsystem: UTF-8 checks and lossy decoding, Unicode white-space
// trimming and the operating-system error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace km {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence that starts at bytes[at], or 0 when none does.
size_t utf8_char_length(std::string_view bytes, size_t at);
// Appends a code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, uint32_t codepoint);

// The text with A-Z turned to a-z and every other byte as it is (bytes from 0x80 up included,
// whatever the locale).
std::string ascii_lower(std::string_view text);
// One byte: A-Z turned to a-z, every other byte as it is.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// True when `text` begins with `prefix` once A-Z in `text` are turned to a-z (`prefix` is lower case).
bool starts_with_ci(std::string_view text, std::string_view prefix);
// True when the two texts are equal once A-Z are turned to a-z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The bytes as UTF-8 text, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The path's display text: its bytes decoded lossily as UTF-8.
std::string path_display(const std::filesystem::path& path);

// Removes the Unicode White_Space characters from both ends (not only ASCII spaces).
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
// Removes spaces, tabs, carriage returns and line feeds from both ends, and no other byte (a form
// feed or a vertical tab stays).
std::string_view trim_ascii(std::string_view text);

// Each byte as two lower-case hexadecimal digits (a digest's usual text).
std::string lower_hex(std::string_view bytes);

// The parts one after the other with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// "{description} (os error N)": the system's description of the error and its number.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);
// The same for the current errno.
std::string last_os_error_text();

}  // namespace km
