/*
 * Turns settings.json into a Settings value and back, and keeps the copy in AppState in step with
 * the file. One field table drives both directions, and overloads of read_value and json_of are
 * picked by each member's type. A change goes through update_settings, which edits a snapshot and
 * hands it to save_settings; that writes the file before it replaces the value in memory. The
 * writer lock covers the whole change, settings_mutex just the moment the value is copied or
 * replaced.
 */
#include "core/settings.h"

#include <cstdio>
#include <mutex>

#include "core/clock.h"
#include "core/core_texts.h"

#include "core/app_state.h"
#include "core/field_list.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {
namespace {

using jr::Source;

// The keys of settings.json, listed once for the reader and the writer (core/field_list.h).
constexpr auto kSettingsFields = [] {
  using namespace record_fields;
  // A key added here is both read and written; its member's type needs a read_value and a json_of
  // overload.
  return record(
      "Settings", field("game_dir", Optional, &Settings::game_dir),
      field("catalog_url", Optional, &Settings::catalog_url), field("beta", Defaulted, &Settings::beta),
      field("auto_send_bugs", Defaulted, &Settings::auto_send_bugs), field("bug_api", Optional, &Settings::bug_api),
      field("app_update_base", Optional, &Settings::app_update_base),
      field("optional_off", Defaulted, &Settings::optional_off),
      field("notify_updates", Defaulted, &Settings::notify_updates), field("notified", Defaulted, &Settings::notified));
}();

// How a value is read, by its member's type.
Status read_value(Source& src, std::optional<std::string>& target) { return jr::into(target, jr::read_string)(src); }
Status read_value(Source& src, bool& target) { return jr::into(target, jr::read_bool)(src); }
Status read_value(Source& src, std::map<std::string, std::string>& target) {
  return jr::into(target, jr::read_string_map)(src);
}
// Each mod's folders, a list in the file; a mod given twice keeps its later list.
Status read_value(Source& src, std::map<std::string, std::set<std::string>>& target) {
  // Entries the target held before must not mix with those of the file.
  target.clear();
  return jr::read_map(src, [&](Source& v, std::string id) -> Status {
    KM_ASSIGN(std::vector<std::string> folders, jr::read_string_list(v));
    // The set sorts the folders and drops repeats: ["b", "a", "b"] is kept, and later written, as
    // ["a", "b"].
    target[std::move(id)] = std::set<std::string>(folders.begin(), folders.end());
    return ok_status();
  });
}

// How a value is written, by its member's type.
ordered_json json_of(const std::optional<std::string>& value) { return value_or_null(value); }
ordered_json json_of(bool value) { return value; }
ordered_json json_of(const std::map<std::string, std::string>& values) {
  ordered_json out = ordered_json::object();
  for (const auto& [id, version] : values) out[id] = version;
  return out;
}
ordered_json json_of(const std::map<std::string, std::set<std::string>>& values) {
  ordered_json out = ordered_json::object();
  for (const auto& [id, folders] : values) {
    ordered_json list = ordered_json::array();
    for (const auto& f : folders) list.push_back(f);
    out[id] = std::move(list);
  }
  return out;
}

// One lock for the whole process, built on first use. It is separate from settings_mutex so that
// taking a snapshot does not wait for a file write.
std::mutex& settings_writer_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<Settings> parse_settings(std::string_view bytes) {
  Settings settings;
  KM_TRY(jr::read_document(bytes, [&](Source& src) {
    return record_fields::read_fields(src, settings, kSettingsFields,
                                      [](Source& s, auto& target) { return read_value(s, target); });
  }));
  return settings;
}

std::string settings_to_json(const Settings& settings) {
  const ordered_json doc =
      record_fields::fields_to_json(settings, kSettingsFields, [](const auto& value) { return json_of(value); });
  // With the replace handler a string holding invalid UTF-8 is written with U+FFFD; the default
  // handler would throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Settings load_settings_file(const std::filesystem::path& settings_dir) {
  return load_settings_file(settings_dir, unix_seconds_now());
}

Settings load_settings_file(const std::filesystem::path& settings_dir, uint64_t now_seconds) {
  const std::filesystem::path file = settings_dir / "settings.json";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is not taken
  // for a missing file.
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
  // With now_seconds 50 the kept file is "settings.json.unreadable-50".
  kept += ".unreadable-" + std::to_string(now_seconds);
  // rename clears ec when it succeeds, so an error left by the checks above is not mistaken for a
  // failed rename.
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
  // A failed write returns before the assignment below, so memory keeps the settings that were
  // last saved.
  KM_TRY(write_file_atomically(state.settings_dir / "settings.json", settings_to_json(settings)));
  std::lock_guard lock(state.settings_mutex);
  state.settings = std::move(settings);
  return ok_status();
}

Result<Settings> update_settings(AppState& state, const std::function<void(Settings&)>& change) {
  // The lock is not recursive: `change` runs under it and must not call update_settings itself.
  // settings_mutex is free at that point, so it may take a snapshot.
  std::lock_guard writer(settings_writer_lock());
  Settings next = settings_snapshot(state);
  change(next);
  KM_TRY(save_settings(state, next));
  return next;
}

}  // namespace km
