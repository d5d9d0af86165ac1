/*
 * Lays out where a mod's backup, installed record and switched-off parts live in the data folder,
 * and reads and writes the JSON records kept there. Both record types go through the same pair of
 * templates, driven by a field list each. A new backup is prepared in a temp folder beside the
 * current one, which is cleared first; the swap into place is then described as a list of file
 * steps, which this code builds but does not run.
 */
#include "addons/backups.h"

#include <algorithm>
#include <system_error>

#include "addons/folder_moves.h"
#include "addons/operation_record.h"
#include "catalog/catalog.h"
#include "core/clock.h"
#include "core/field_list.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

fs::path backups_folder(const fs::path& data_dir) { return data_dir / "backups"; }

fs::path backup_dir(const fs::path& data_dir, const ModId& mod_id) { return backups_folder(data_dir) / mod_id.str(); }

fs::path backup_temp_dir(const fs::path& data_dir, const ModId& mod_id) {
  return backups_folder(data_dir) / (mod_id.str() + ".new");
}

// Lies outside the backups folder, so the steps that replace a mod's backup never touch the parts
// switched off.
fs::path switched_off_dir(const fs::path& data_dir, const ModId& mod_id) {
  return data_dir / "optional-off" / mod_id.str();
}

fs::path backup_old_dir(const fs::path& data_dir, const ModId& mod_id) {
  return backups_folder(data_dir) / (mod_id.str() + ".old");
}

namespace {

// The keys of meta.json, listed once for the reader and the writer (core/field_list.h).
constexpr auto kBackupMetaFields = [] {
  using namespace record_fields;
  return record("BackupMeta", field("version", Optional, &BackupMeta::version),
                field("folders", Required, &BackupMeta::folders),
                field("uninstalled", Defaulted, &BackupMeta::uninstalled));
}();

// How a value is read and written, by its member's type.
Status read_value(jr::Source& src, std::optional<std::string>& target) {
  return jr::into(target, &jr::read_string)(src);
}
Status read_value(jr::Source& src, std::vector<std::string>& target) {
  return jr::into(target, &jr::read_string_list)(src);
}
Status read_value(jr::Source& src, bool& target) { return jr::into(target, &jr::read_bool)(src); }
// Together with read_value, these overloads are picked by the type of the member a field points
// to. A field of a new type needs one in each set, or the record can be written but not read, or
// the reverse.
ordered_json json_of(const std::optional<std::string>& value) { return value_or_null(value); }
ordered_json json_of(const std::vector<std::string>& values) { return values; }
ordered_json json_of(bool value) { return value; }

// A record of this file as its file holds it: two-space indent, the fields in their list's order.
template <typename Record, typename Fields>
std::string record_text(const Record& record, const Fields& fields) {
  const ordered_json out =
      record_fields::fields_to_json(record, fields, [](const auto& value) { return json_of(value); });
  // By default dump throws on a string that is not valid UTF-8; with replace, the bad bytes of a
  // folder name become U+FFFD and the record is still written.
  return out.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Reads a record of this file from its text; any problem is an error.
template <typename Record, typename Fields>
Result<Record> parse_record(std::string_view text, const Fields& fields) {
  Record record;
  auto status = jr::read_document(text, [&](jr::Source& src) {
    return record_fields::read_fields(src, record, fields,
                                      [](jr::Source& s, auto& target) { return read_value(s, target); });
  });
  if (!status.ok()) return std::move(status).take_error();
  return record;
}

constexpr auto kInstalledRecordFields = [] {
  using namespace record_fields;
  return record("InstalledRecord", field("folders", Required, &InstalledRecord::folders),
                field("keep", Defaulted, &InstalledRecord::keep));
}();

}  // namespace

fs::path installed_records_folder(const fs::path& data_dir) { return data_dir / "installed"; }

fs::path installed_record_path(const fs::path& data_dir, const ModId& mod_id) {
  return installed_records_folder(data_dir) / (mod_id.str() + ".json");
}

std::string installed_record_to_text(const InstalledRecord& record) {
  return record_text(record, kInstalledRecordFields);
}

Result<InstalledRecord> parse_installed_record(std::string_view text) {
  return parse_record<InstalledRecord>(text, kInstalledRecordFields);
}

// A missing file, invalid UTF-8 and a record that does not parse all give nullopt, so the caller
// cannot tell them apart.
std::optional<InstalledRecord> read_installed_record(const fs::path& data_dir, const ModId& mod_id) {
  auto bytes = read_file_bytes(installed_record_path(data_dir, mod_id));
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  auto record = parse_installed_record(*bytes);
  if (!record.ok()) return std::nullopt;
  return std::move(record).value();
}

std::string backup_meta_to_text(const BackupMeta& meta) { return record_text(meta, kBackupMetaFields); }

Result<BackupMeta> parse_backup_meta(std::string_view text) {
  return parse_record<BackupMeta>(text, kBackupMetaFields);
}

// Prefers meta.json; when it cannot be read or parsed, the record is rebuilt from the directories
// found in the backup, with only the folder list filled in. Nullopt means that neither way gave
// anything.
std::optional<BackupMeta> read_backup_meta(const fs::path& data_dir, const ModId& mod_id) {
  const fs::path folder = backup_dir(data_dir, mod_id);
  auto bytes = read_file_bytes(folder / "meta.json");
  if (bytes.ok() && is_valid_utf8(*bytes)) {
    auto meta = parse_backup_meta(*bytes);
    if (meta.ok()) return std::move(meta).value();
  }
  BackupMeta on_disk;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error part-way ends the listing but keeps the folders found so far. The type check has
    // its own error code, so one entry that cannot be examined is skipped without ending the loop.
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (is_plain_name(name) && it->is_directory(type_ec)) on_disk.folders.push_back(name);
  }
  if (on_disk.folders.empty()) return std::nullopt;
  // Directory iteration has no defined order; sorting makes the rebuilt list the same on every
  // read.
  std::sort(on_disk.folders.begin(), on_disk.folders.end());
  return on_disk;
}

// Takes the folder itself rather than a mod id, so the record can also be written into a backup
// that is not yet in its final place.
Status write_backup_meta(const fs::path& folder, const BackupMeta& meta) {
  return write_file_durably(folder / "meta.json", backup_meta_to_text(meta));
}

// Looks only at direct children and stops at the first directory. Files alone, such as a lone
// meta.json, do not count, and a folder that is missing or cannot be listed gives false.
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

// Counts up until a name is free: stem "foo.new" at second 1000 gives "foo.new-1000-0", or
// "foo.new-1000-1" if that is taken. symlink_status does not follow links, so a dangling link also
// counts as taken. The name is only looked up, not created.
fs::path unique_place_in(const fs::path& folder, std::string_view stem) {
  const uint64_t seconds = unix_seconds_now();
  for (unsigned n = 0;; ++n) {
    fs::path place = folder / (std::string(stem) + "-" + std::to_string(seconds) + "-" + std::to_string(n));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(place, ec))) return place;
  }
}

// Frees the temp path and returns it without creating the folder. Contents that include a
// directory are moved to leftovers rather than deleted; anything less is removed. A failure of
// either is returned, and the path must not be used then.
Result<fs::path> clear_backup_temp_dir(const fs::path& data_dir, const ModId& mod_id, const ModFileOps& files) {
  fs::path temp = backup_temp_dir(data_dir, mod_id);
  if (holds_a_folder(temp)) {
    // "{id}.new-{seconds}-{n}": never a plain name, so no leftover move can replace it.
    KM_TRY(move_path(temp, unique_place_in(data_dir / "leftovers", mod_id.str() + ".new"), files));
  } else {
    KM_TRY(remove_path(temp));
  }
  return temp;
}

// For mod "foo" the steps are: remove foo.old, move foo to foo.old, move the prepared folder to
// foo, remove foo.old. The first clears the target of the second, and the last must stay last:
// until the prepared folder is in place, foo.old holds the only copy of the earlier backup.
std::vector<FileStep> backup_swap_steps(const fs::path& data_dir, const ModId& mod_id, const fs::path& prepared) {
  const fs::path backup = backup_dir(data_dir, mod_id);
  const fs::path old = backup_old_dir(data_dir, mod_id);
  return {FileStep::remove(old).as_backup(), FileStep::move(backup, old, true).as_backup(),
          FileStep::move(prepared, backup).as_backup(), FileStep::remove(old).as_backup()};
}

}  // namespace km
