#include "core/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/app_config.h"
#include "core/core_texts.h"

namespace km {

Result<std::filesystem::path> resolve_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return err(std::string(texts::kNoHomeFolder));
}

Result<std::filesystem::path> resolve_data_dir() {
  KM_ASSIGN(std::filesystem::path home, resolve_home_dir());
  return home / "Library" / "Application Support" / std::string(config::kIdentifier);
}

}  // namespace km
