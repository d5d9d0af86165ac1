#include "core/settings.h"

#include <cstdio>
#include <mutex>

#include "core/clock.h"
#include "core/core_texts.h"

#include "core/app_state.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {
namespace {

using namespace jr;

Status read_settings(Source& src, Settings& s) {
  return read_record(src, "Settings", {
    {"game_dir", Presence::Optional, into(s.game_dir, read_string)},
    {"catalog_url", Presence::Optional, into(s.catalog_url, read_string)},
    {"beta", Presence::Defaulted, into(s.beta, read_bool)},
    {"auto_send_bugs", Presence::Defaulted, into(s.auto_send_bugs, read_bool)},
    {"bug_api", Presence::Optional, into(s.bug_api, read_string)},
    {"app_update_base", Presence::Optional, into(s.app_update_base, read_string)},
    {"optional_off", Presence::Defaulted, [&](Source& in) -> Status {
       s.optional_off.clear();
       return read_map(in, [&](Source& v, std::string id) -> Status {
         KM_ASSIGN(std::vector<std::string> folders, read_string_list(v));
         s.optional_off[std::move(id)] = std::set<std::string>(folders.begin(), folders.end());
         return ok_status();
       });
     }},
    {"notify_updates", Presence::Defaulted, into(s.notify_updates, read_bool)},
    {"notified", Presence::Defaulted, into(s.notified, read_string_map)},
  });
}

std::mutex& settings_writer_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<Settings> parse_settings(std::string_view bytes) {
  Settings settings;
  KM_TRY(read_document(bytes, [&](Source& src) { return read_settings(src, settings); }));
  return settings;
}

std::string settings_to_json(const Settings& s) {
  ordered_json doc = ordered_json::object();
  doc["game_dir"] = value_or_null(s.game_dir);
  doc["catalog_url"] = value_or_null(s.catalog_url);
  doc["beta"] = s.beta;
  doc["auto_send_bugs"] = s.auto_send_bugs;
  doc["bug_api"] = value_or_null(s.bug_api);
  doc["app_update_base"] = value_or_null(s.app_update_base);
  ordered_json off = ordered_json::object();
  for (const auto& [id, folders] : s.optional_off) {
    ordered_json list = ordered_json::array();
    for (const auto& f : folders) list.push_back(f);
    off[id] = std::move(list);
  }
  doc["optional_off"] = std::move(off);
  doc["notify_updates"] = s.notify_updates;
  ordered_json notified = ordered_json::object();
  for (const auto& [id, version] : s.notified) notified[id] = version;
  doc["notified"] = std::move(notified);
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Settings load_settings_file(const std::filesystem::path& settings_dir) {
  return load_settings_file(settings_dir, unix_seconds_now());
}

Settings load_settings_file(const std::filesystem::path& settings_dir, uint64_t now_seconds) {
  const std::filesystem::path file = settings_dir / "settings.json";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return Settings{};
  // A folder in its place holds no settings to keep (and makes every save fail on its own).
  if (std::filesystem::is_directory(file, ec)) return Settings{};
  auto bytes = read_file_bytes(file);
  std::string problem;
  if (bytes.ok()) {
    auto parsed = parse_settings(*bytes);
    if (parsed.ok()) return std::move(parsed).value();
    problem = parsed.error();
  } else {
    problem = bytes.error();
  }
  std::filesystem::path kept = file;
  kept += ".unreadable-" + std::to_string(now_seconds);
  std::filesystem::rename(file, kept, ec);
  const std::string note = ec ? texts::settings_unreadable_not_kept(problem, os_error_text(ec))
                              : texts::settings_unreadable_kept(problem, kept.filename().string());
  std::fprintf(stderr, "%s: %s\n", std::string(texts::kProductName).c_str(), note.c_str());
  return Settings{};
}

Settings settings_snapshot(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings;
}

Status save_settings(AppState& state, Settings settings) {
  std::error_code ec;
  std::filesystem::create_directories(state.settings_dir, ec);
  if (ec) return err(os_error_text(ec));
  KM_TRY(write_file_atomically(state.settings_dir / "settings.json", settings_to_json(settings)));
  std::lock_guard lock(state.settings_mutex);
  state.settings = std::move(settings);
  return ok_status();
}

Result<Settings> update_settings(AppState& state, const std::function<void(Settings&)>& change) {
  std::lock_guard writer(settings_writer_lock());
  Settings next = settings_snapshot(state);
  change(next);
  KM_TRY(save_settings(state, next));
  return next;
}

}  // namespace km
