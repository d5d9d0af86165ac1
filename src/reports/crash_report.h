// The report of the previous run's crash: built from the LastCrash, sent at once, and forgotten
// only when the service accepted it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/json_read.h"
#include "core/result.h"

namespace km {

// What goes into a crash report besides the crash itself.
struct CrashReportInput {
  std::string user_text;  // the user's words, trimmed here
  bool test = false;
  std::string app_version;
  std::string os;
  int64_t at = 0;
  std::string number;  // report_number, taken once
};

// "[test-]app-crash-{number}".
std::string crash_report_id(bool test, std::string_view number);

// The crash report object (every member present; sent with its keys in byte order).
json crash_report_object(const LastCrash& crash, const CrashReportInput& input);

// Deletes last-crash.txt in the data folder, and the kept marker of an unclean exit; every failure,
// a missing file included, is ignored.
void remove_last_crash_file(const std::filesystem::path& data_dir);

// {text, test} -> SendResult with the one outcome line. The crash, and last-crash.txt, stay when
// the report cannot be built or sent.
Result<ordered_json> report_crash_command(AppState& state, const json& args);

}  // namespace km
