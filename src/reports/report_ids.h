// The small pieces every report shares: the number in a report id, the test switch of the
// environment, the operating-system text, the report time and the JSON string of a text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"

namespace km {

// The low 32 bits of the wall clock in nanoseconds since 1970, as 8 lower-case hexadecimal digits;
// "00000000" when the clock reads earlier.
std::string report_number();
std::string report_number(std::chrono::system_clock::time_point now);

// Whole seconds since 1970 when a report is built; 0 when the clock reads earlier.
int64_t report_time();
int64_t report_time(std::chrono::system_clock::time_point now);

// True exactly when KELVORS_MODS_TEST_REPORTS is the one character "1".
bool test_reports_forced();

// "{PRETTY_NAME of /etc/os-release} x86_64" (the build's architecture); "Linux x86_64" when the
// system does not describe itself.
std::string os_description();
// The same from the first of the given os-release files that names the system.
std::string os_description_from(const std::vector<std::filesystem::path>& os_release_files);

// A JSON string value holding a copy of the text.
json json_string(std::string_view text);

}  // namespace km
