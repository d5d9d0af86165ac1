/*
 * Serialises work on mods and AddOns folders between threads of this process, with one mutex per
 * kind and name, made on first use. Blocking calls are counted as waiters until they get the lock;
 * try calls give up at once and are not counted. The returned lock objects hold the mutexes until
 * they are destroyed.
 */
#include "addons/mod_locks.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

namespace km {
namespace {

struct NamedLock {
  std::mutex mutex;
  std::atomic<size_t> waiting{0};
};

// Entries are never removed: a catalog holds a handful of mods and folders, and a mutex must
// outlive its holders.
NamedLock& named_lock(std::string_view kind, std::string_view name) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<NamedLock>, std::less<>> registry;
  // The kind keeps a mod and a folder of the same name apart, as "mod:Kit" and "folder:Kit".
  const std::string key = std::string(kind) + ":" + std::string(name);
  // Held for the lookup only, so waiting on one named mutex never blocks access to the others.
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(key);
  if (it == registry.end()) it = registry.emplace(key, std::make_unique<NamedLock>()).first;
  return *it->second;
}

std::mutex& named_mutex(std::string_view kind, std::string_view name) { return named_lock(kind, name).mutex; }

// Waits for the lock, counted among its waiters meanwhile.
std::unique_lock<std::mutex> lock_counting_waiters(std::string_view kind, std::string_view name) {
  NamedLock& named = named_lock(kind, name);
  ++named.waiting;
  std::unique_lock lock(named.mutex);
  --named.waiting;
  return lock;
}

std::vector<std::string> in_lock_order(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // Locking a std::mutex twice on one thread is undefined, so duplicates must go.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::unique_lock<std::mutex> lock_mod(std::string_view mod_id) { return lock_counting_waiters("mod", mod_id); }

std::optional<std::unique_lock<std::mutex>> try_lock_mod(std::string_view mod_id) {
  std::unique_lock lock(named_mutex("mod", mod_id), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return lock;
}

// The shared sorted order keeps overlapping calls from deadlocking; take all folders in one call,
// since a second call while holding locks can break that order.
FolderLocks lock_addon_folders(std::vector<std::string> names) {
  FolderLocks locks;
  for (const std::string& name : in_lock_order(std::move(names)))
    locks.push_back(lock_counting_waiters("folder", name));
  return locks;
}

std::optional<FolderLocks> try_lock_addon_folders(std::vector<std::string> names) {
  FolderLocks locks;
  for (const std::string& name : in_lock_order(std::move(names))) {
    std::unique_lock lock(named_mutex("folder", name), std::try_to_lock);
    // Returning destroys the locks taken so far, so the caller gets all the folders or none.
    if (!lock.owns_lock()) return std::nullopt;
    locks.push_back(std::move(lock));
  }
  return locks;
}

size_t mod_lock_waiters(std::string_view mod_id) { return named_lock("mod", mod_id).waiting.load(); }
size_t addon_folder_waiters(std::string_view name) { return named_lock("folder", name).waiting.load(); }

}  // namespace km
