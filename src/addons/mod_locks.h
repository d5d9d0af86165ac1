// One lock per mod id, held across the file work of an install, update, uninstall, rollback or
// optional-part switch, so two operations on one mod never interleave over its staging and backup
// folders. (The page's busy flag is not a guard: any caller can send commands at once.)
//
// Two mods may list the same AddOns folder (a shared library), so the file work also locks every
// AddOns folder name it moves. Those locks are taken after the mod's lock and in byte order of the
// names, one fixed order for every operation, so two operations never wait on each other in a ring.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km {

// Waits until no other operation holds the mod.
std::unique_lock<std::mutex> lock_mod(std::string_view mod_id);
// The lock when the mod is free at once, else none (for the main thread, which must not wait).
std::optional<std::unique_lock<std::mutex>> try_lock_mod(std::string_view mod_id);

// The locks of a set of AddOns folder names, held together.
using FolderLocks = std::vector<std::unique_lock<std::mutex>>;
// Waits for each name in byte order (duplicates once).
FolderLocks lock_addon_folders(std::vector<std::string> names);
// None when one of the names is held elsewhere (nothing stays locked then).
std::optional<FolderLocks> try_lock_addon_folders(std::vector<std::string> names);

// Observation points for tests (see the README's "Where a change goes"): how many operations wait
// for the mod's lock, or for the folder's, right now, which a test that makes two operations
// overlap waits on. Nothing in the application reads them.
size_t mod_lock_waiters(std::string_view mod_id);
size_t addon_folder_waiters(std::string_view name);

}  // namespace km
