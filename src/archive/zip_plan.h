// The checks of a release zip's entries and the plan they lead to, made before anything is
// written: whether each entry opens, where it lands (never outside its folder), whether the mod
// owns that folder, and the folders and files to write with their declared sizes.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace km::unzip {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

using ArchivePtr = std::unique_ptr<zip_t, ZipCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The reader's text for its error `code`.
std::string zip_error_text(int code);

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return (a > UINT64_MAX - b) ? UINT64_MAX : a + b; }

inline uint64_t declared_size(const zip_stat_t& stat) { return (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0; }

// An archive handle over the bytes (which must outlive it), or the reader's error text.
Result<ArchivePtr> open_archive(std::string_view zip_bytes);

// Why entry `index` could not be opened: the refusals of encrypted entries and unknown methods in
// our words, anything else in the reader's.
std::string entry_open_error(zip_t* archive, zip_uint64_t index);

// The open that the ordered extraction makes first of every entry, for its failure: none when the
// entry opens.
std::optional<Error> open_failure(zip_t* archive, zip_uint64_t index);

// One entry after the checks that need nothing written: what it is and where it goes.
struct CheckedEntry {
  enum class Kind { Skipped, Folder, File } kind = Kind::Skipped;
  EntryPtr opened;                  // Opening::open only
  std::optional<zip_stat_t> stat;   // Opening::from_directory: its record, when it was read
  std::string shown;                // the stored name, for messages
  std::string top;                  // the top name it adds
  std::vector<std::string> folded;  // the components of its target below staging
  std::optional<uint32_t> mode;
};

// How the first check, that the entry opens, is made: by opening it (the ordered extraction, which
// reads it next), or from the central directory (the planning pass, which reads nothing of it:
// what only an open finds is found by whoever opens the entry later, see plan_extraction).
enum class Opening { open, from_directory };

// The checks of one entry, in their order: it opens, its path is safe, it is not a Mac leftover
// (then skipped), not a link, inside a folder that the mod owns, and no loose file.
Result<CheckedEntry> check_entry(zip_t* archive, zip_uint64_t index,
                                 const std::optional<std::vector<std::string>>& folder_list, Opening opening);

// The entry's central-directory record; a failure is worded as the entry's.
Result<zip_stat_t> stat_entry(zip_t* archive, zip_uint64_t index);

// One file to write, after every check of its entry passed; or an entry that writes no file (a
// folder entry, a skipped one), which is only opened, as the ordered extraction opens it.
struct FileJob {
  zip_uint64_t index;
  std::string path;  // below staging, components joined by '/'
  std::optional<uint32_t> mode;
  uint64_t declared;
  // Deflated, not encrypted, with its size and CRC-32 declared: the worker can inflate the raw
  // bytes itself (see inflate_entry).
  bool inflate_here;
  uint32_t crc;
  bool open_only = false;
};

// A folder to create below staging ("" for staging itself), for entry `index`, the first that
// needs it.
struct FolderJob {
  zip_uint64_t index;
  std::string path;
};

// The checks of every entry in order, with the folders and files they lead to and the declared
// sizes counted, as the ordered extraction meets them; nothing is written yet.
//
// The first check, that the entry opens, is made from the central directory for what our own
// texts refuse (see open_refusal); opening every entry here to prove the rest would cost a local
// header read and a decompressor per entry on the way to the first written byte. Whatever else an
// open finds is found later in the same order of checks: for a file and for an entry that writes
// none by the worker that opens it (which answers through the ordered extraction, as any failure
// while writing), and for the entry where a later check fails by opening it before that failure
// is answered (see fail_checked).
struct Plan {
  std::vector<FolderJob> folders;
  std::vector<FileJob> files;
  std::set<std::string> top_names;
  uint64_t declared_total = 0;
  // The first failing check, at entry `failed_at`; later entries were not looked at.
  std::optional<Error> failure;
  zip_uint64_t failed_at = UINT64_MAX;
  // A file is also a folder of a later entry, or two entries write one file: the result then
  // depends on the order of the writes.
  bool order_matters = false;

  // Entry `index` failed: nothing of it or after it is written.
  void fail(zip_uint64_t index, Error error) {
    failure = std::move(error);
    failed_at = index;
    std::erase_if(folders, [&](const FolderJob& job) { return job.index >= index; });
    std::erase_if(files, [&](const FileJob& job) { return job.index >= index; });
  }
  // Entry `index` failed a check that the ordered extraction makes after opening it: an entry
  // that does not open fails with the open's words instead.
  void fail_checked(zip_t* archive, zip_uint64_t index, Error error) {
    std::optional<Error> unopened = open_failure(archive, index);
    fail(index, unopened ? *std::move(unopened) : std::move(error));
  }
};

Plan plan_extraction(zip_t* archive, const std::optional<std::vector<std::string>>& folder_list, uint64_t unpack_limit);

// Where a planned path ("" for staging itself) lies below staging.
inline std::filesystem::path below(const std::filesystem::path& staging, const std::string& path) {
  return path.empty() ? staging : staging / path;
}

// Creates the planned folders in entry order; the first that cannot be made fails its entry.
void make_planned_folders(zip_t* archive, Plan& plan, const std::filesystem::path& staging);

}  // namespace km::unzip
