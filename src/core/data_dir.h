// Where the application keeps its own files.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace km {

// The home folder: HOME when it is set and not empty, else the current user's home folder in the
// user database when that is not empty; otherwise an error.
Result<std::filesystem::path> resolve_home_dir();

// The data folder: "{home}/Library/Application Support/com.kelvorsmods.app". The crash capture
// uses the same folder, so a crash is always recorded where the next start looks for it.
Result<std::filesystem::path> resolve_data_dir();

}  // namespace km
