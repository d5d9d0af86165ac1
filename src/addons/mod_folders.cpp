/*
 * Compares a mod's catalog entries with the folders on disk under AddOns, and picks from a list of
 * installed folders those that must leave. resolve_mod_folders reads the disk and
 * owned_mod_folders adds recorded names to its result; the other functions work only on the values
 * passed in. Nothing here changes the disk or keeps state, so an answer holds only while AddOns
 * stays as it was. A folder that cannot be checked counts as absent, with no error reported.
 */
#include "addons/mod_folders.h"

#include <algorithm>
#include <system_error>

#include "catalog/catalog.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

std::vector<std::string> resolve_mod_folders(const AddonPaths& paths, const CatalogMod& mod) {
  std::vector<std::string> result;
  bool has_pattern = false;
  std::error_code ec;
  for (const std::string& entry : mod.folders) {
    if (is_folder_pattern(entry)) {
      has_pattern = true;
      continue;
    }
    if (!is_plain_name(entry)) continue;  // never joined under AddOns
    // Links are followed, so a link to a folder counts.
    if (fs::is_directory(paths.addons_dir / entry, ec)) result.push_back(entry);
  }
  if (!has_pattern) return result;

  std::vector<std::string> matched;
  fs::directory_iterator it(paths.addons_dir, ec);
  if (ec) return result;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    // Keeps a folder out of the result twice: with entries "Kit" and "Kit*" and folders Kit and
    // KitMap on disk, Kit comes from the first loop and only KitMap is added here.
    if (std::find(result.begin(), result.end(), name) != result.end()) continue;
    const bool matches = std::any_of(mod.folders.begin(), mod.folders.end(), [&](const std::string& entry) {
      return is_folder_pattern(entry) && matches_folder_pattern(entry, name);
    });
    if (!matches) continue;
    std::error_code type_ec;
    if (fs::is_directory(it->path(), type_ec)) matched.push_back(name);
  }
  // Directory order is unspecified; sorting only the matches leaves the plain entries in catalog
  // order ahead of them.
  std::sort(matched.begin(), matched.end());
  result.insert(result.end(), matched.begin(), matched.end());
  return result;
}

std::vector<std::string> owned_mod_folders(const AddonPaths& paths, const CatalogMod& mod,
                                           const std::vector<std::string>& recorded) {
  std::vector<std::string> owned = resolve_mod_folders(paths, mod);
  for (const std::string& folder : recorded) {
    if (!is_plain_name(folder) || std::find(owned.begin(), owned.end(), folder) != owned.end()) continue;
    std::error_code ec;
    if (fs::is_directory(paths.addons_dir / folder, ec)) owned.push_back(folder);
  }
  return owned;
}

std::vector<std::string> folders_to_set_aside(const std::vector<std::string>& installed,
                                              const std::vector<std::string>& new_folders,
                                              const std::vector<std::string>& skip_list, const CatalogMod& mod) {
  auto contains = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> result;
  for (const std::string& folder : installed) {
    // A replaced folder is not set aside, even when it is on the skip list.
    if (contains(new_folders, folder)) continue;
    const bool matches_pattern = std::any_of(mod.folders.begin(), mod.folders.end(), [&](const std::string& entry) {
      return is_folder_pattern(entry) && matches_folder_pattern(entry, folder);
    });
    // With A, B and KitOld installed, A new, B skipped and a pattern "Kit*", the result is B and
    // KitOld.
    if (contains(skip_list, folder) || matches_pattern) result.push_back(folder);
  }
  return result;
}

std::string main_folder_of(const CatalogMod& mod) {
  // The fallback entry may be a pattern, returned unexpanded, so the result need not name a real
  // folder.
  if (mod.toc) return *mod.toc;
  if (!mod.folders.empty()) return mod.folders.front();
  return {};
}

std::string_view first_part(std::string_view path) { return path.substr(0, path.find('/')); }

}  // namespace km
