// The user's persisted settings and settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace km {

struct AppState;

struct Settings {
  std::optional<std::string> game_dir;
  std::optional<std::string> catalog_url;
  bool beta = false;
  bool auto_send_bugs = false;
  std::optional<std::string> bug_api;
  std::optional<std::string> app_update_base;
  std::map<std::string, std::set<std::string>> optional_off;
  bool notify_updates = true;
  std::map<std::string, std::string> notified;

  bool operator==(const Settings&) const = default;
};

// Reads settings.json's bytes; an invalid document is an error (the caller then uses defaults).
Result<Settings> parse_settings(std::string_view bytes);
// The document as written: two-space indentation, declared key order, no final line break.
std::string settings_to_json(const Settings& settings);
// Setup's load: every default when the file is missing, a folder, unreadable or invalid. A file that is there
// but cannot be read or is not valid is first renamed to "settings.json.unreadable-{seconds}" (the
// clock's Unix seconds) and the rename noted on the standard error, so the first save cannot wipe
// the user's settings for good.
Settings load_settings_file(const std::filesystem::path& settings_dir);
Settings load_settings_file(const std::filesystem::path& settings_dir, uint64_t now_seconds);

// A copy of the current settings.
Settings settings_snapshot(AppState& state);
// Writes settings.json (temporary file, then rename) and only then replaces the value in memory.
Status save_settings(AppState& state, Settings settings);
// The one way commands change settings: the snapshot, the change and the save run under one writer
// lock, so two concurrent changes never undo each other. Returns the saved settings.
Result<Settings> update_settings(AppState& state, const std::function<void(Settings&)>& change);

}  // namespace km
