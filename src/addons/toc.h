// TOC files (the "##" header of an add-on folder that names its version) and seed files (small files
// the catalog wants present in a mod's folders, written only when missing).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/records.h"

namespace km {

// Seed contents longer than this are ignored.
inline constexpr size_t kSeedSizeLimit = 65536;

// The folder's TOC file: "{name}_Vuvuvod.toc", else "{name}.toc", else the first "*.toc" entry by name.
std::optional<std::filesystem::path> find_toc_file(const std::filesystem::path& folder);

// The whole TOC file of the folder; none when it has none or it cannot be read.
std::optional<std::string> read_toc_text(const std::filesystem::path& folder);

// The version named in TOC text: the trimmed value of the last non-empty "## Version:" line.
std::optional<std::string> toc_version_from_text(std::string_view bytes);

// The version in the TOC file of `folder_name` inside `addons_dir`. A folder name that is not a plain
// name answers none.
std::optional<std::string> read_toc_version(const std::filesystem::path& addons_dir, std::string_view folder_name);

// The mod's installed version, read from its main folder (`toc`, else the first `folders` entry).
// None means the mod counts as not installed.
std::optional<std::string> installed_version(const std::filesystem::path& addons_dir, const CatalogMod& mod);

bool is_valid_seed(const CatalogMod& mod, std::string_view key, std::string_view contents);

// The valid seed entries of the mod, in key order.
std::vector<std::pair<std::string, std::string>> seed_files_of(const CatalogMod& mod);

// Writes one seed file when nothing is at its path: the contents go to a hidden name beside it
// and are linked in only when whole, so a failed write leaves no partial file. Failures are
// silent. True when it had to create the file's folder. The contents are flushed to the disk
// before they are linked in, unless `flush_to_disk` is false (the crash tests: a kill loses
// nothing written).
bool write_seed_file(const std::filesystem::path& target, std::string_view contents, bool flush_to_disk = true);

}  // namespace km
