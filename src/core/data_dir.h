// Where the application keeps its own files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace km {

// The home folder: HOME when it is set and not empty, else the current user's home folder in the
// user database when that is not empty; otherwise an error.
Result<std::filesystem::path> resolve_home_dir();

// The application's two folders: `settings_dir` holds settings.json, `data_dir` everything else
// (backups, companions, leftovers, the catalog cache, the run marker and the records).
struct AppFolders {
  std::filesystem::path settings_dir;
  std::filesystem::path data_dir;
  bool operator==(const AppFolders&) const = default;
};

// The folder that earlier builds kept everything in, "{home}/Library/Application Support/
// com.kelvorsmods.app" (the Mac path).
std::filesystem::path legacy_data_dir(const std::filesystem::path& home);

// The folders for `home` and the values of XDG_CONFIG_HOME and XDG_DATA_HOME (none when unset): a
// home that holds the legacy folder keeps using it for both, as it is; otherwise the settings go
// to "{config home}/com.kelvorsmods.app" and the rest to "{data home}/com.kelvorsmods.app", where
// a variable that is unset or not an absolute path gives "{home}/.config" and "{home}/.local/share".
AppFolders app_folders_for(const std::filesystem::path& home, const std::optional<std::string>& config_home,
                           const std::optional<std::string>& data_home);

// app_folders_for with this process's home folder and environment.
Result<AppFolders> resolve_app_folders();

// The folder of settings.json. The settings are read and saved there only.
Result<std::filesystem::path> resolve_settings_dir();

// The data folder. The crash capture uses the same folder, so a crash is always recorded where
// the next start looks for it.
Result<std::filesystem::path> resolve_data_dir();

}  // namespace km
