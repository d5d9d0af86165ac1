/*
 * Derives the small values a report is built from: the clock gives its number and time, the
 * environment its test switch, and the os-release files its system text. The overloads without
 * arguments read the system clock and pass it on, so a given time always yields the same result.
 * For the system text, each file goes through pretty_name and os_release_value until one yields a
 * name.
 */
#include "reports/report_ids.h"

#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/text.h"
#include "reports/reports_texts.h"

namespace km {
namespace {

// The value of one os-release assignment: quotes removed, and inside double quotes the escapes
// "\\", "\"", "\$" and "\`" turned into their character, as the format allows.
std::string os_release_value(std::string_view raw) {
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // quote.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(raw);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Skipping the backslash leaves the escaped character to be appended below: a\$b becomes
      // a$b, while a\nb keeps its backslash.
      if (raw[i] == '\\' && i + 1 < raw.size() && std::strchr("\\\"$`", raw[i + 1]) != nullptr) ++i;
      out += raw[i];
    }
    return out;
  }
  return std::string(raw);
}

std::string pretty_name(const std::filesystem::path& os_release) {
  auto bytes = read_file_bytes(os_release);
  if (!bytes.ok()) return {};
  const std::string text = utf8_lossy(*bytes);
  std::string found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    constexpr std::string_view key = "PRETTY_NAME=";
    // There is no break, so the last assignment in the file wins.
    if (line.starts_with(key)) found = os_release_value(trim_unicode(line.substr(key.size())));
  }
  // Trimming again after the quotes are gone makes a quoted blank name empty, so the caller tries
  // its next file.
  return std::string(trim_unicode(found));
}

}  // namespace

std::string report_number() { return report_number(std::chrono::system_clock::now()); }

std::string report_number(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Keeps the remainder modulo 2^32: 0x123456789 nanoseconds gives "23456789". The values start
  // over about every 4.29 seconds.
  const uint32_t low = nanos < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(nanos) & 0xffffffffu);
  const char bytes[4] = {static_cast<char>(low >> 24), static_cast<char>(low >> 16), static_cast<char>(low >> 8),
                         static_cast<char>(low)};
  return lower_hex(std::string_view(bytes, sizeof bytes));
}

int64_t report_time() { return report_time(std::chrono::system_clock::now()); }

int64_t report_time(std::chrono::system_clock::time_point now) { return static_cast<int64_t>(unix_seconds(now)); }

bool test_reports_forced() {
  const char* value = std::getenv("KELVORS_MODS_TEST_REPORTS");
  return value != nullptr && std::string_view(value) == "1";
}

std::string os_description() {
  // The system's own file first; the vendor copy when the administrator's is missing.
  return os_description_from({"/etc/os-release", "/usr/lib/os-release"});
}

std::string os_description_from(const std::vector<std::filesystem::path>& os_release_files) {
  std::string name;
  for (const std::filesystem::path& file : os_release_files) {
    name = pretty_name(file);
    if (!name.empty()) break;
  }
  if (name.empty()) name = std::string(reports_texts::kUnknownLinux);
  return name + " " + std::string(platform::kArch);
}

json json_string(std::string_view text) { return json(std::string(text)); }

}  // namespace km
