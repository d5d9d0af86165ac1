#include "addons/mod_locks.h"

#include <algorithm>
#include <map>
#include <memory>

namespace km {
namespace {

// Entries are never removed: a catalog holds a handful of mods and folders, and a mutex must
// outlive its holders.
std::mutex& named_mutex(std::string_view kind, std::string_view name) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
  const std::string key = std::string(kind) + ":" + std::string(name);
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(key);
  if (it == registry.end()) it = registry.emplace(key, std::make_unique<std::mutex>()).first;
  return *it->second;
}

std::vector<std::string> in_lock_order(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::unique_lock<std::mutex> lock_mod(std::string_view mod_id) { return std::unique_lock(named_mutex("mod", mod_id)); }

std::optional<std::unique_lock<std::mutex>> try_lock_mod(std::string_view mod_id) {
  std::unique_lock lock(named_mutex("mod", mod_id), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return lock;
}

FolderLocks lock_addon_folders(std::vector<std::string> names) {
  FolderLocks locks;
  for (const std::string& name : in_lock_order(std::move(names))) locks.emplace_back(named_mutex("folder", name));
  return locks;
}

std::optional<FolderLocks> try_lock_addon_folders(std::vector<std::string> names) {
  FolderLocks locks;
  for (const std::string& name : in_lock_order(std::move(names))) {
    std::unique_lock lock(named_mutex("folder", name), std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    locks.push_back(std::move(lock));
  }
  return locks;
}

}  // namespace km
