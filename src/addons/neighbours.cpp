#include "addons/neighbours.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "addons/backups.h"
#include "addons/mod_folders.h"
#include "addons/toc.h"

namespace km {
namespace fs = std::filesystem;

namespace {

// The keep paths a record names, each checked against the folders it names.
std::vector<KeepPath> recorded_keep_paths(const std::optional<InstalledRecord>& record) {
  std::vector<KeepPath> paths;
  if (!record) return paths;
  for (const std::string& text : record->keep)
    if (std::optional<KeepPath> path = KeepPath::parse(text, record->folders)) paths.push_back(std::move(*path));
  return paths;
}

// The folders in AddOns an installed mod ships: those of its record, else (installed before
// records were kept) its catalog folders in AddOns while it is installed.
std::vector<std::string> shipped_now(const AddonPaths& paths, const CatalogMod* mod,
                                     const std::optional<InstalledRecord>& record) {
  std::vector<std::string> folders;
  if (record) {
    std::error_code ec;
    for (const std::string& folder : record->folders)
      if (is_plain_name(folder) && fs::is_directory(paths.addons_dir / folder, ec)) folders.push_back(folder);
    return folders;
  }
  if (mod && installed_version(paths.addons_dir, *mod)) return resolve_mod_folders(paths, *mod);
  return folders;
}

// The ids of the mods with a record in the data folder, in byte order.
std::vector<ModId> recorded_mods(const fs::path& data_dir) {
  std::vector<ModId> ids;
  std::error_code ec;
  for (fs::directory_iterator it(installed_records_folder(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.extension() != ".json") continue;
    if (std::optional<ModId> id = ModId::parse(name.stem().string())) ids.push_back(std::move(*id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::optional<std::string> Neighbourhood::holder(const std::string& folder) const {
  const auto found = held.find(folder);
  if (found == held.end()) return std::nullopt;
  return found->second;
}

Neighbourhood look_around(const AddonPaths& paths, const CatalogMod& mod, std::vector<KeepPath> keep,
                          const OtherMods& others) {
  Neighbourhood around;
  around.keeps.push_back({mod.id, std::move(keep), recorded_keep_paths(read_installed_record(paths.data_dir, mod.id))});
  std::set<std::string> seen = {mod.id.str()};  // the mod itself, were the catalog's others to list it
  const auto add = [&](const ModId& other_id, const CatalogMod* other) {
    if (!seen.insert(other_id.str()).second) return;
    const std::optional<InstalledRecord> record = read_installed_record(paths.data_dir, other_id);
    ModKeeps keeps{other_id, {}, recorded_keep_paths(record)};
    if (other) {
      if (auto checked = checked_keep_paths(*other); checked.ok()) keeps.catalog = std::move(checked).value();
    }
    around.keeps.push_back(std::move(keeps));
    const std::string name = other ? other->name : other_id.str();
    for (const std::string& folder : shipped_now(paths, other, record)) around.held.emplace(folder, name);
  };
  for (const CatalogMod& other : others.mods) add(other.id, &other);
  for (const ModId& other_id : recorded_mods(paths.data_dir)) add(other_id, nullptr);
  return around;
}

SharedSplit split_held(const Neighbourhood& around, const std::vector<std::string>& folders) {
  SharedSplit split;
  for (const std::string& folder : folders) (around.holder(folder) ? split.held : split.own).push_back(folder);
  return split;
}

}  // namespace km
