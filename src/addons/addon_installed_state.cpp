/*
 * Answers the catalog's questions about installed versions and backups by forwarding them to the
 * add-on functions, so callers need only the InstalledState interface. The object has no fields of
 * its own, so one instance is shared by all callers.
 */
#include "addons/addon_installed_state.h"

#include "addons/backups.h"
#include "addons/toc.h"

namespace km {
namespace {

class AddonInstalledState final : public InstalledState {
 public:
  std::filesystem::path backups_folder(const std::filesystem::path& data_dir) const override {
    return km::backups_folder(data_dir);
  }
  std::optional<std::string> installed_version(const std::filesystem::path& addons_dir,
                                               const CatalogMod& mod) const override {
    return km::installed_version(addons_dir, mod);
  }
  std::optional<InstalledBackup> backup(const std::filesystem::path& data_dir, const ModId& mod_id) const override {
    // read_backup_meta can answer from the folders alone when meta.json is unusable; the check
    // below covers the opposite case, a readable meta.json whose folders are gone.
    std::optional<BackupMeta> meta = read_backup_meta(data_dir, mod_id);
    // A record without a single folder beside it has nothing a rollback could put back.
    if (!meta || !holds_a_folder(backup_dir(data_dir, mod_id))) return std::nullopt;
    return InstalledBackup{std::move(meta->version), meta->uninstalled};
  }
};

}  // namespace

std::shared_ptr<const InstalledState> addon_installed_state() {
  static const std::shared_ptr<const InstalledState> state = std::make_shared<AddonInstalledState>();
  return state;
}

}  // namespace km
