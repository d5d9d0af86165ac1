#include "core/settings.h"

#include <mutex>

#include "core/app_state.h"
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
  auto bytes = read_file_bytes(settings_dir / "settings.json");
  if (!bytes.ok()) return Settings{};
  auto parsed = parse_settings(*bytes);
  return parsed.ok() ? std::move(parsed).value() : Settings{};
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
