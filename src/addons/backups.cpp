#include "addons/backups.h"

#include "addons/plain_name.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

std::optional<fs::path> backup_dir(const fs::path& data_dir, std::string_view mod_id) {
  if (!addons_detail::is_plain_name(mod_id)) return std::nullopt;
  return data_dir / "backups" / std::string(mod_id);
}

std::optional<fs::path> backup_temp_dir(const fs::path& data_dir, std::string_view mod_id) {
  if (!addons_detail::is_plain_name(mod_id)) return std::nullopt;
  return data_dir / "backups" / (std::string(mod_id) + ".new");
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
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  auto meta = parse_backup_meta(*bytes);
  if (!meta.ok()) return std::nullopt;
  return std::move(meta).value();
}

Status write_backup_meta(const fs::path& folder, const BackupMeta& meta) {
  return write_file(folder / "meta.json", backup_meta_to_text(meta));
}

}  // namespace km
