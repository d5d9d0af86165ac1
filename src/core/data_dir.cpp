/*
 * Works out the folders from the environment, the user database and one look at the disk, and
 * creates none of them. resolve_app_folders finds the home folder and hands it with the two XDG
 * values to app_folders_for; the settings and data resolvers each return one half of that answer.
 * Nothing is cached, so a changed environment shows in the next call.
 */
#include "core/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/app_config.h"
#include "core/core_texts.h"
#include "core/platform.h"

namespace km {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An XDG base folder: the variable's value when it is an absolute path, else the default under
// the home folder (the base directory rules ignore a relative value).
std::filesystem::path xdg_base(const std::optional<std::string>& value, const std::filesystem::path& fallback) {
  if (value && !value->empty() && std::filesystem::path(*value).is_absolute()) return std::filesystem::path(*value);
  return fallback;
}

}  // namespace

Result<std::filesystem::path> resolve_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are checked. The entry's strings
  // lie in `buffer`, so the path is copied before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return err(std::string(texts::kNoHomeFolder));
}

std::filesystem::path legacy_data_dir(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / std::string(config::kIdentifier);
}

AppFolders app_folders_for(const std::filesystem::path& home, const std::optional<std::string>& config_home,
                           const std::optional<std::string>& data_home) {
  // A player of an earlier build keeps every file where it is: nothing is moved or copied.
  const std::filesystem::path legacy = legacy_data_dir(home);
  std::error_code ec;
  // The error_code overload does not throw: a legacy folder that cannot be examined counts as
  // absent.
  if (!platform::kXdgFolders || std::filesystem::is_directory(legacy, ec)) return AppFolders{legacy, legacy};
  const std::string name(config::kIdentifier);
  // With home /home/a and XDG_DATA_HOME "share", which is relative, data_dir is
  // /home/a/.local/share/ and the identifier.
  return AppFolders{xdg_base(config_home, home / ".config") / name,
                    xdg_base(data_home, home / ".local" / "share") / name};
}

Result<AppFolders> resolve_app_folders() {
  KM_ASSIGN(std::filesystem::path home, resolve_home_dir());
  return app_folders_for(home, env_value("XDG_CONFIG_HOME"), env_value("XDG_DATA_HOME"));
}

Result<std::filesystem::path> resolve_settings_dir() {
  KM_ASSIGN(AppFolders folders, resolve_app_folders());
  return folders.settings_dir;
}

Result<std::filesystem::path> resolve_data_dir() {
  KM_ASSIGN(AppFolders folders, resolve_app_folders());
  return folders.data_dir;
}

}  // namespace km
