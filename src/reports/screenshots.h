// The screenshots of a problem report: read only from files the user picked or dropped on the
// window in this run, only regular files, PNG or JPEG by their first bytes, at most 5 MB.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

namespace km {

struct ReportsState;

// Screenshots larger than this are refused.
inline constexpr uint64_t kScreenshotLimit = 5 * 1024 * 1024;

// Records files the user picked in a file dialog or dropped on the window (the shell calls it).
void remember_user_files(ReportsState& reports, const std::vector<std::string>& paths);
// A copy of the files recorded so far.
std::set<std::string> user_files(ReportsState& reports);

// One screenshot as an attachment {type, data (standard Base64)}: only a file in `offered`, a
// regular file, PNG or JPEG by its first bytes, then at most 5 MB by its status; the contents are
// read only after those checks, so a huge or special file is never read into memory.
Result<json> screenshot_attachment(const std::string& path, const std::set<std::string>& offered);

}  // namespace km
