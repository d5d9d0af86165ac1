#include "addons/leftovers.h"

#include <algorithm>
#include <system_error>

#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "addons/folder_moves.h"
#include "addons/mod_folders.h"
#include "addons/mod_locks.h"
#include "addons/operation_record.h"
#include "addons/toc.h"
#include "catalog/catalog.h"
#include "core/app_state.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;
namespace texts = addons_texts;

namespace {

// The names of the folders in AddOns (links followed), valid UTF-8 only; empty when it cannot be listed.
std::vector<std::string> addons_subfolders(const fs::path& addons_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(addons_dir, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    std::error_code type_ec;
    if (is_valid_utf8(name) && fs::is_directory(it->path(), type_ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<LeftoverFolder>> list_leftovers(AppState& state, CatalogState& catalog) {
  KM_ASSIGN(const AddonPaths paths, require_game_dir(state));
  const std::vector<CatalogEntry> entries = clone_catalog_entries(catalog);

  // A mod's folders are judged only when the installed copy is the chosen release.
  std::vector<std::optional<std::vector<std::string>>> release_folders;
  for (const CatalogEntry& entry : entries) {
    const auto version = installed_version(paths.addons_dir, entry.m);
    if (version && entry.latest && *version == entry.latest->version && !entry.latest->folders.empty()) {
      release_folders.push_back(entry.latest->folders);
    } else {
      release_folders.push_back(std::nullopt);
    }
  }

  // A folder an installed mod's record names is that mod's, whatever the catalog lists now (a
  // folder only its release listed, one renamed since the installed release). A mod installed
  // before records were kept claims its catalog folders: such a folder is nobody's leftover but
  // its own mod's (a folder two mods ship is the other's too).
  std::vector<std::string> recorded;
  std::vector<std::pair<std::string, std::string>> claimed;  // folder, the id of the mod that ships it
  for (const CatalogEntry& entry : entries) {
    if (const auto record = read_installed_record(paths.data_dir, entry.m.id)) {
      recorded.insert(recorded.end(), record->folders.begin(), record->folders.end());
    } else if (installed_version(paths.addons_dir, entry.m)) {
      for (const std::string& folder : resolve_mod_folders(paths, entry.m))
        claimed.emplace_back(folder, entry.m.id.str());
    }
  }
  const auto claimed_by_another = [&](const std::string& name, const std::optional<std::string>& owner) {
    return std::any_of(claimed.begin(), claimed.end(),
                       [&](const auto& claim) { return claim.first == name && claim.second != owner; });
  };

  std::vector<LeftoverFolder> leftovers;
  for (const std::string& name : addons_subfolders(paths.addons_dir)) {
    if (std::find(recorded.begin(), recorded.end(), name) != recorded.end()) continue;
    const auto owner = std::find_if(entries.begin(), entries.end(), [&](const CatalogEntry& entry) {
      return std::any_of(entry.m.folders.begin(), entry.m.folders.end(),
                         [&](const std::string& f) { return matches_folder_pattern(f, name); });
    });
    if (claimed_by_another(name, owner != entries.end() ? std::optional(owner->m.id.str()) : std::nullopt)) continue;
    if (owner != entries.end()) {
      const auto& shipped = release_folders[static_cast<size_t>(owner - entries.begin())];
      if (!shipped) continue;
      if (std::find(shipped->begin(), shipped->end(), name) != shipped->end()) continue;
      if (name == main_folder_of(owner->m)) continue;
      const bool kept = std::any_of(owner->m.keep.begin(), owner->m.keep.end(),
                                    [&](const std::string& k) { return first_part(k) == name; });
      if (kept) continue;
      leftovers.push_back({name, owner->m.name, owner->m.id.str()});
    } else if (name.rfind("Kelvors", 0) == 0) {
      leftovers.push_back({name, std::string(texts::kNoCurrentMod), std::nullopt});
    }
  }
  return leftovers;
}

Status remove_addon_folder(const AddonPaths& paths, std::string_view label, std::string_view name, bool wait,
                           const ModFileOps& files) {
  if (!is_plain_name(name)) return err(texts::not_plain_folder(name));
  const std::string owner = "folder-" + std::string(name);
  std::optional<FolderLocks> locks;
  if (wait)
    locks = lock_addon_folders({std::string(name)});
  else
    locks = try_lock_addon_folders({std::string(name)});
  if (!locks) return err(texts::folder_busy(name));
  if (const auto problems = recover_file_operations(paths.data_dir, owner, files); !problems.empty())
    return err(texts::operation_pending(problems.front()));

  const fs::path source = paths.addons_dir / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return ok_status();
  const fs::path destination = paths.data_dir / std::string(label) / std::string(name);
  KM_TRY(remove_path(destination));
  KM_ASSIGN(
      RecordedOperation operation,
      RecordedOperation::start(
          paths.data_dir, OperationRecord{owner, "remove-folder", {FileStep::move(source, destination)}, 1, 0}, files));
  if (auto failure = operation.run()) return err(texts::could_not_remove(name, failure->error));
  return ok_status();
}

}  // namespace km
