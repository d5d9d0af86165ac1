// What the catalog's rows ask of AddOns and the backups: a mod's installed version and its backup
// record. The add-on code answers (addons/addon_installed_state.h); the catalog's state carries the
// answer (CatalogState::installed_state).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/records.h"
#include "core/mod_id.h"

namespace km {

// What a mod's backup holds, as a card shows it.
struct InstalledBackup {
  std::optional<std::string> version;
  bool uninstalled = false;
};

class InstalledState {
 public:
  virtual ~InstalledState() = default;
  // The folder in the data folder where every mod's backup folders stand.
  virtual std::filesystem::path backups_folder(const std::filesystem::path& data_dir) const = 0;
  // The version the mod's main folder in AddOns declares; none when it is not installed.
  virtual std::optional<std::string> installed_version(const std::filesystem::path& addons_dir,
                                                       const CatalogMod& mod) const = 0;
  // The mod's backup record; none without a readable one.
  virtual std::optional<InstalledBackup> backup(const std::filesystem::path& data_dir, const ModId& mod_id) const = 0;
};

}  // namespace km
