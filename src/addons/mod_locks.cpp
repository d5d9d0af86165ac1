#include "addons/mod_locks.h"

#include <map>
#include <memory>
#include <string>

namespace km {
namespace {

// Entries are never removed: a catalog holds a handful of mods, and a mutex must outlive its holders.
std::mutex& mod_mutex(std::string_view mod_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(mod_id);
  if (it == registry.end()) it = registry.emplace(std::string(mod_id), std::make_unique<std::mutex>()).first;
  return *it->second;
}

}  // namespace

std::unique_lock<std::mutex> lock_mod(std::string_view mod_id) { return std::unique_lock(mod_mutex(mod_id)); }

std::optional<std::unique_lock<std::mutex>> try_lock_mod(std::string_view mod_id) {
  std::unique_lock lock(mod_mutex(mod_id), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return lock;
}

}  // namespace km
