/*
 * Vets the entries of a zip through libzip and turns them into lists of folders and files to
 * create. plan_extraction takes the entries in archive order through check_entry, adds up their
 * declared sizes, and stops at the first failed check or at a path clash that makes the order of
 * writes count. check_entry also serves the ordered extraction, which has it open the entry and
 * keeps the handle. The archive handle holds the last libzip error as shared state, so an error
 * text has to be fetched before the next call on that handle. make_planned_folders is the step
 * that touches the disk; it can move the plan's failure to an earlier entry.
 */
#include "archive/zip_plan.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "archive/zip_texts.h"
#include "core/plain_name.h"
#include "core/text.h"

namespace km::unzip {
namespace fs = std::filesystem;

namespace {

namespace texts = zip_texts;

// The entry's Unix mode from its made-by host and external attributes.
std::optional<uint32_t> entry_unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) return std::nullopt;
  // Zero attributes count as no mode recorded, not as a mode without permissions.
  if (attributes == 0) return std::nullopt;
  // The Unix mode, file type bits included, sits in the upper 16 bits; check_entry needs those
  // type bits to recognise a link.
  if (host == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (host == ZIP_OPSYS_DOS) {
    uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    // Read-only drops the write bits: 0100664 becomes 0444. The mask takes the file type bits away
    // as well.
    if (attributes & 0x01) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

// Both forms are needed: for "a/../b/x" raw is a, .., b, x and folded is b, x. The checks for Mac
// leftovers and a leading "." look at raw, the folder ownership check and the target path use
// folded.
struct SafePath {
  std::vector<std::string> raw;     // the components as stored ("." kept, empty ones dropped)
  std::vector<std::string> folded;  // "." dropped and ".." folded, so the top name is where it lands
};

// The entry name as a relative path. Backslashes count as separators (archives made on Windows use
// them), so "A\..\..\x" is seen for what it is. None when the path would climb out of its folder.
std::optional<SafePath> safe_path_of(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string normalized(name);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  if (!normalized.empty() && normalized.front() == '/') return std::nullopt;  // a root
  if (normalized.size() >= 2 && normalized[1] == ':') return std::nullopt;    // a drive prefix
  SafePath path;
  size_t start = 0;
  // The bound is inclusive, so a name ending in a separator gives one last empty component, which
  // is dropped. The final round sets start to size + 1 and ends the loop.
  while (start <= normalized.size()) {
    size_t slash = normalized.find('/', start);
    if (slash == std::string::npos) slash = normalized.size();
    std::string component = normalized.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;
    path.raw.push_back(component);
    if (component == ".") continue;
    if (component == "..") {
      // Checked at each step, not on the end result: "a/../../b" is refused at its second "..",
      // although a component follows.
      if (path.folded.empty()) return std::nullopt;
      path.folded.pop_back();
      continue;
    }
    path.folded.push_back(std::move(component));
  }
  return path;
}

// What opening entry `index` refuses in our own words, decided from its central-directory record
// alone: the reader refuses an encrypted entry (no password is ever given) and an unknown method
// before it reads anything else of the entry. Where the record cannot be had the entry is opened.
Status open_refusal(zip_t* archive, zip_uint64_t index, std::optional<zip_stat_t>& stat) {
  zip_stat_t record;
  zip_stat_init(&record);
  constexpr zip_uint64_t kNeeded = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // Both fields must be marked valid before they are read. When the entry is opened instead,
  // `stat` stays empty and plan_extraction fetches the record itself.
  if (zip_stat_index(archive, index, 0, &record) != 0 || (record.valid & kNeeded) != kNeeded) {
    if (auto failure = open_failure(archive, index)) return *std::move(failure);
    return ok_status();
  }
  stat = record;
  if (record.encryption_method != ZIP_EM_NONE) return err(texts::zip_entry_error(index, texts::kZipEntryEncrypted));
  if (record.comp_method != ZIP_CM_STORE && !zip_compression_method_supported(record.comp_method, 0))
    return err(texts::zip_entry_error(index, texts::kZipEntryMethodUnsupported));
  return ok_status();
}

FileJob open_only_job(zip_uint64_t index) { return FileJob{index, {}, std::nullopt, 0, false, 0, true}; }

FileJob file_job(zip_uint64_t index, std::string path, std::optional<uint32_t> mode, const zip_stat_t& stat) {
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // The size and checksum fields have to be declared too, not just the method, since FileJob
  // promises them to a worker that inflates the raw bytes.
  const bool inflate_here =
      (stat.valid & kNeeded) == kNeeded && stat.comp_method == ZIP_CM_DEFLATE && stat.encryption_method == ZIP_EM_NONE;
  return FileJob{index, std::move(path), mode, declared_size(stat), inflate_here, stat.crc};
}

// Joins the first `count` components: a, b, c with 2 gives "a/b". A count of 0 gives "", which
// stands for staging itself.
std::string joined_path(const std::vector<std::string>& components, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += components[i];
  }
  return out;
}

}  // namespace

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Result<ArchivePtr> open_archive(std::string_view zip_bytes) {
  zip_error_t open_error;
  zip_error_init(&open_error);
  // The 0 leaves the buffer with the caller: libzip reads from it in place and does not free it.
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &open_error);
  if (!source) {
    // The text belongs to the error object, so it is copied before zip_error_fini.
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return err(std::move(text));
  }
  ArchivePtr archive(zip_open_from_source(source, ZIP_RDONLY, &open_error));
  if (!archive) {
    // A successful open takes over the source; after a failed one it is still ours to free.
    zip_source_free(source);
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return err(std::move(text));
  }
  zip_error_fini(&open_error);
  return archive;
}

// Reads the error last recorded on the handle, so call it directly after the failed open, before
// another libzip call replaces it.
std::string entry_open_error(zip_t* archive, zip_uint64_t index) {
  zip_error_t* error = zip_get_error(archive);
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP: return texts::zip_entry_error(index, texts::kZipEntryEncrypted);
    case ZIP_ER_COMPNOTSUPP: return texts::zip_entry_error(index, texts::kZipEntryMethodUnsupported);
    default: return texts::zip_entry_error(index, zip_error_strerror(error));
  }
}

std::optional<Error> open_failure(zip_t* archive, zip_uint64_t index) {
  EntryPtr opened(zip_fopen_index(archive, index, 0));
  if (opened) return std::nullopt;
  return err(entry_open_error(archive, index));
}

Result<CheckedEntry> check_entry(zip_t* archive, zip_uint64_t index,
                                 const std::optional<std::vector<std::string>>& folder_list, Opening opening) {
  CheckedEntry out;
  if (opening == Opening::open) {
    out.opened.reset(zip_fopen_index(archive, index, 0));
    if (!out.opened) return err(entry_open_error(archive, index));
  } else {
    KM_TRY(open_refusal(archive, index, out.stat));
  }

  // The raw flag returns the stored bytes without guessing or converting their encoding, so the
  // path checks see what the archive holds; utf8_lossy is for display and for matching the top
  // name.
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (!raw_name) return err(texts::zip_entry_error(index, zip_error_strerror(zip_get_error(archive))));
  const std::string name = raw_name;
  out.shown = utf8_lossy(name);

  auto path = safe_path_of(name);
  if (!path) return err(texts::points_outside(out.shown));
  const bool skipped = std::any_of(path->raw.begin(), path->raw.end(),
                                   [](const std::string& c) { return c == ".DS_Store" || c == "__MACOSX"; });
  // Comes after the path check, so a Mac leftover that climbs out still fails, and before the link
  // and folder checks, which it is spared. `kind` is still Skipped from its default.
  if (skipped) return out;

  out.mode = entry_unix_mode(archive, index);
  // 0xF000 masks the file type bits and 0xA000 is the type of a symbolic link.
  if (out.mode && (*out.mode & 0xF000) == 0xA000) return err(texts::symbolic_link(out.shown));

  // Refuses an empty name, one starting with "./", and one that folds away to nothing, such as
  // "a/..". Past this point folded has a front.
  if (path->raw.empty() || path->raw.front() == "." || path->folded.empty())
    return err(texts::has_no_folder(out.shown));
  out.top = utf8_lossy(path->folded.front());

  if (folder_list) {
    const bool listed = std::any_of(folder_list->begin(), folder_list->end(),
                                    [&](const std::string& e) { return matches_folder_pattern(e, out.top); });
    if (!listed) return err(texts::not_this_mods_folder(out.top, join(*folder_list, ", ")));
  }

  // The trailing separator decides, not the mode; a backslash counts because safe_path_of treats
  // it as a separator.
  const bool is_folder_entry = !name.empty() && (name.back() == '/' || name.back() == '\\');
  if (is_folder_entry) {
    out.kind = CheckedEntry::Kind::Folder;
  } else {
    if (folder_list && path->folded.size() < 2) return err(texts::loose_file(out.shown));
    out.kind = CheckedEntry::Kind::File;
  }
  out.folded = std::move(path->folded);
  return out;
}

Result<zip_stat_t> stat_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    return err(texts::zip_entry_error(index, zip_error_strerror(zip_get_error(archive))));
  return stat;
}

Plan plan_extraction(zip_t* archive, const std::optional<std::vector<std::string>>& folder_list,
                     uint64_t unpack_limit) {
  Plan plan;
  std::unordered_set<std::string> folder_paths;
  std::unordered_set<std::string> file_paths;
  // True when a file of an earlier entry sits where this entry needs a folder (its own path too,
  // for a folder entry).
  auto crosses_a_file = [&](const std::vector<std::string>& folded, size_t folder_components) {
    if (file_paths.empty()) return false;
    std::string prefix;
    for (size_t i = 0; i < folder_components; ++i) {
      if (i) prefix += '/';
      prefix += folded[i];
      // With a file "a/b" already planned, a later "a/b/c" tries "a", then "a/b", and stops there.
      if (file_paths.count(prefix)) return true;
    }
    return false;
  };
  auto needs_folder = [&](zip_uint64_t index, std::string path) {
    // The first entry to need a folder owns it, so a folder that cannot be made is blamed on the
    // earliest entry. Parents get no job of their own, as create_directories makes them.
    if (folder_paths.insert(path).second) plan.folders.push_back(FolderJob{index, std::move(path)});
  };

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t signed_index = 0; signed_index < count; ++signed_index) {
    const auto index = static_cast<zip_uint64_t>(signed_index);
    auto checked = check_entry(archive, index, folder_list, Opening::from_directory);
    if (!checked.ok()) {
      plan.fail_checked(archive, index, std::move(checked).take_error());
      return plan;
    }
    CheckedEntry& entry = *checked;
    if (entry.kind == CheckedEntry::Kind::Skipped) {
      plan.files.push_back(open_only_job(index));
      continue;
    }
    const bool is_folder = entry.kind == CheckedEntry::Kind::Folder;
    // A file leaves out its last component here; its full path is tested against file_paths
    // further down, where a duplicate shows.
    if (crosses_a_file(entry.folded, is_folder ? entry.folded.size() : entry.folded.size() - 1)) {
      plan.order_matters = true;
      // The half-built plan may be left as it is, because unpack_checked_zip turns to the ordered
      // extraction before using its lists.
      return plan;
    }
    if (is_folder) {
      needs_folder(index, joined_path(entry.folded, entry.folded.size()));
      plan.files.push_back(open_only_job(index));
      plan.top_names.insert(entry.top);
      continue;
    }

    auto stat = entry.stat ? Result<zip_stat_t>(*entry.stat) : stat_entry(archive, index);
    if (!stat.ok()) {
      plan.fail_checked(archive, index, std::move(stat).take_error());
      return plan;
    }
    plan.declared_total = saturating_add(plan.declared_total, declared_size(*stat));
    // Reaching the limit exactly passes: with 512 MiB allowed, files of 300 and 212 MiB fit and
    // one more declared byte fails. The saturating sum keeps huge declared sizes from wrapping
    // round to a small total.
    if (plan.declared_total > unpack_limit) {
      plan.fail_checked(archive, index, err(std::string(texts::kTooLarge)));
      return plan;
    }
    needs_folder(index, joined_path(entry.folded, entry.folded.size() - 1));

    std::string path = joined_path(entry.folded, entry.folded.size());
    if (!file_paths.insert(path).second) {
      plan.order_matters = true;
      return plan;
    }
    plan.files.push_back(file_job(index, std::move(path), entry.mode, *stat));
    plan.top_names.insert(entry.top);
  }
  return plan;
}

void make_planned_folders(zip_t* archive, Plan& plan, const fs::path& staging) {
  for (const FolderJob& job : plan.folders) {
    std::error_code ec;
    fs::create_directories(below(staging, job.path), ec);
    if (ec) {
      // fail_checked erases jobs from plan.folders, the vector being walked, so `job` and the
      // loop's iterators are invalid afterwards: the index is copied first and the function
      // returns at once. Folders and files of earlier entries stay planned, and this failure
      // replaces a later one found while planning.
      const zip_uint64_t index = job.index;
      plan.fail_checked(archive, index, err(os_error_text(ec)));
      return;
    }
  }
}

}  // namespace km::unzip
