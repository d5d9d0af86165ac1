// One lock per mod id, held across the file work of an install, update, uninstall, rollback or
// optional-part switch, so two operations on one mod never interleave over its staging and backup
// folders. (The page's busy flag is not a guard: any caller can send commands at once.)
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

namespace km {

// Waits until no other operation holds the mod.
std::unique_lock<std::mutex> lock_mod(std::string_view mod_id);
// The lock when the mod is free at once, else none (for the main thread, which must not wait).
std::optional<std::unique_lock<std::mutex>> try_lock_mod(std::string_view mod_id);

}  // namespace km
