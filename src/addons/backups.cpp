#include "addons/backups.h"

#include <algorithm>
#include <system_error>

#include "addons/addons_texts.h"
#include "addons/folder_moves.h"
#include "addons/operation_record.h"
#include "catalog/catalog.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

fs::path backups_folder(const fs::path& data_dir) { return data_dir / "backups"; }

std::optional<fs::path> backup_dir(const fs::path& data_dir, std::string_view mod_id) {
  if (!is_plain_name(mod_id)) return std::nullopt;
  return backups_folder(data_dir) / std::string(mod_id);
}

std::optional<fs::path> backup_temp_dir(const fs::path& data_dir, std::string_view mod_id) {
  if (!is_plain_name(mod_id)) return std::nullopt;
  return backups_folder(data_dir) / (std::string(mod_id) + ".new");
}

std::optional<fs::path> backup_old_dir(const fs::path& data_dir, std::string_view mod_id) {
  if (!is_plain_name(mod_id)) return std::nullopt;
  return backups_folder(data_dir) / (std::string(mod_id) + ".old");
}

std::string backup_meta_to_text(const BackupMeta& meta) {
  ordered_json out = ordered_json::object();
  out["version"] = meta.version ? ordered_json(*meta.version) : ordered_json(nullptr);
  out["folders"] = meta.folders;
  out["uninstalled"] = meta.uninstalled;
  return out.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<BackupMeta> parse_backup_meta(std::string_view text) {
  BackupMeta meta;
  auto status = jr::read_document(text, [&](jr::Source& src) {
    return jr::read_record(src, "BackupMeta",
                           {{"version", jr::Presence::Optional, jr::into(meta.version, &jr::read_string)},
                            {"folders", jr::Presence::Required, jr::into(meta.folders, &jr::read_string_list)},
                            {"uninstalled", jr::Presence::Defaulted, jr::into(meta.uninstalled, &jr::read_bool)}});
  });
  if (!status.ok()) return std::move(status).take_error();
  return meta;
}

std::optional<BackupMeta> read_backup_meta(const fs::path& data_dir, std::string_view mod_id) {
  auto folder = backup_dir(data_dir, mod_id);
  if (!folder) return std::nullopt;
  auto bytes = read_file_bytes(*folder / "meta.json");
  if (bytes.ok() && is_valid_utf8(*bytes)) {
    auto meta = parse_backup_meta(*bytes);
    if (meta.ok()) return std::move(meta).value();
  }
  BackupMeta on_disk;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (is_plain_name(name) && it->is_directory(type_ec)) on_disk.folders.push_back(name);
  }
  if (on_disk.folders.empty()) return std::nullopt;
  std::sort(on_disk.folders.begin(), on_disk.folders.end());
  return on_disk;
}

Status write_backup_meta(const fs::path& folder, const BackupMeta& meta) {
  return write_file_durably(folder / "meta.json", backup_meta_to_text(meta));
}

bool holds_a_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) return true;
  }
  return false;
}

fs::path unique_place_in(const fs::path& folder, std::string_view stem) {
  const uint64_t seconds = unix_seconds_now();
  for (unsigned n = 0;; ++n) {
    fs::path place = folder / (std::string(stem) + "-" + std::to_string(seconds) + "-" + std::to_string(n));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(place, ec))) return place;
  }
}

Result<fs::path> clear_backup_temp_dir(const fs::path& data_dir, std::string_view mod_id, const ModFileOps& files) {
  auto temp = backup_temp_dir(data_dir, mod_id);
  if (!temp) return err(addons_texts::not_plain_mod_id(mod_id));
  if (holds_a_folder(*temp)) {
    // "{id}.new-{seconds}-{n}": never a plain name, so no leftover move can replace it.
    KM_TRY(move_path(*temp, unique_place_in(data_dir / "leftovers", std::string(mod_id) + ".new"), files));
  } else {
    KM_TRY(remove_path(*temp));
  }
  return *temp;
}

std::vector<FileStep> backup_swap_steps(const fs::path& data_dir, std::string_view mod_id, const fs::path& prepared) {
  const fs::path backup = *backup_dir(data_dir, mod_id);
  const fs::path old = *backup_old_dir(data_dir, mod_id);
  return {FileStep::remove(old).as_backup(), FileStep::move(backup, old, true).as_backup(),
          FileStep::move(prepared, backup).as_backup(), FileStep::remove(old).as_backup()};
}

}  // namespace km
