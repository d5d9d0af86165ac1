/*
 * Counts the stops and starts of companions in progress and hands out one launch mutex per mod id,
 * so threads that launch, stop or report on a companion agree on what is happening. Scoped objects
 * raise a count when built and lower it when destroyed. A stop marks the starts it meets by
 * advancing a per-id number, which a start compares with the one it saw at its beginning. The rest
 * turns records into JSON and supplies default settings.
 */
#include "companion/companion_manager.h"

#include <cstdlib>

#include "core/text.h"

namespace km {

CompanionManager::CompanionManager(CompanionConfig config) : config(std::move(config)) {}

// Entries are never erased, so callers for one id share one mutex. It is returned unlocked, and
// the caller must keep the pointer while holding it.
std::shared_ptr<std::mutex> CompanionManager::launch_lock(std::string_view mod_id) {
  std::lock_guard lock(launch_locks_.mutex);
  auto& slot = launch_locks_.value[std::string(mod_id)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

CompanionManager::StopUnderWay::StopUnderWay(CompanionManager& manager) : manager_(manager) {
  std::lock_guard lock(manager_.stops_under_way_.mutex);
  ++manager_.stops_under_way_.value;
}

CompanionManager::StopUnderWay::~StopUnderWay() {
  {
    // Lowered under the mutex so that a waiter cannot miss the change between testing the count
    // and falling asleep.
    std::lock_guard lock(manager_.stops_under_way_.mutex);
    --manager_.stops_under_way_.value;
  }
  manager_.stops_ended_.notify_all();
}

CompanionManager::StartUnderWay::StartUnderWay(CompanionManager& manager, std::string_view mod_id)
    : manager_(manager), mod_id_(mod_id) {
  std::lock_guard lock(manager_.starts_.mutex);
  StartsOfOne& starts = manager_.starts_.value[mod_id_];
  ++starts.under_way;
  ++starts.not_stopped;
  stops_at_start_ = starts.stops;
}

CompanionManager::StartUnderWay::~StartUnderWay() {
  std::lock_guard lock(manager_.starts_.mutex);
  auto found = manager_.starts_.value.find(mod_id_);
  if (found == manager_.starts_.value.end()) return;
  // A stop has already zeroed not_stopped for the starts before it, so lowering it again would
  // take away a later start's count. Start A, a stop, then start B give under_way 2 and
  // not_stopped 1; A's end leaves 1 and 1, and B still shows as starting.
  if (found->second.stops == stops_at_start_) --found->second.not_stopped;
  // Erasing also forgets `stops`, which is harmless because no live start is left to compare with
  // it.
  if (--found->second.under_way <= 0) manager_.starts_.value.erase(found);
}

bool CompanionManager::StartUnderWay::stopped() const {
  std::lock_guard lock(manager_.starts_.mutex);
  auto found = manager_.starts_.value.find(mod_id_);
  return found == manager_.starts_.value.end() || found->second.stops != stops_at_start_;
}

bool CompanionManager::stop_starts_under_way(std::string_view mod_id) {
  std::lock_guard lock(starts_.mutex);
  auto found = starts_.value.find(std::string(mod_id));
  if (found == starts_.value.end() || found->second.under_way <= 0) return false;
  ++found->second.stops;
  found->second.not_stopped = 0;
  return true;
}

bool CompanionManager::start_under_way(std::string_view mod_id) {
  std::lock_guard lock(starts_.mutex);
  auto found = starts_.value.find(std::string(mod_id));
  return found != starts_.value.end() && found->second.not_stopped > 0;
}

void CompanionManager::wait_for_stops_under_way() {
  std::unique_lock lock(stops_under_way_.mutex);
  stops_ended_.wait(lock, [this] { return stops_under_way_.value == 0; });
}

ordered_json last_exit_json(const LastExit& exit) {
  ordered_json out = ordered_json::object();
  out["reason"] = exit.reason;
  out["clean"] = exit.clean;
  out["tail"] = exit.tail;
  return out;
}

ordered_json python_info_json(const PythonInfo& info) {
  ordered_json out = ordered_json::object();
  out["path"] = info.path;
  out["version"] = info.version;
  return out;
}

std::vector<std::string> default_python_files() {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && is_valid_utf8(value)) home = value;
  return {"/opt/homebrew/bin/python3", "/usr/local/bin/python3",
          "/Library/Frameworks/Python.framework/Versions/Current/bin/python3", home + "/.pyenv/shims/python3",
          "/usr/bin/python3"};
}

PythonSearch::PythonSearch()
    : files(default_python_files),
      probe_arguments({"-c", "import sys;print('%d.%d.%d' % sys.version_info[:3]);print(sys.executable)"}) {}

CompanionFileOps::CompanionFileOps()
    : rename([](const std::filesystem::path& from, const std::filesystem::path& to) {
        // This overload reports a failure through the code instead of throwing.
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        return ec;
      }) {}

}  // namespace km
