#include "core/zip_extract.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/plain_name.h"
#include "core/files.h"
#include "core/side_thread.h"
#include "core/text.h"
#include "core/zip_texts.h"

namespace km {
namespace fs = std::filesystem;

namespace {

namespace texts = zip_texts;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The process umask, read without changing it where the system allows.
mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t current = ::umask(022);
    ::umask(current);
    return current;
  }();
  return mask;
}

// The entry's Unix mode from its made-by host and external attributes.
std::optional<uint32_t> entry_unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) return std::nullopt;
  if (attributes == 0) return std::nullopt;
  if (host == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (host == ZIP_OPSYS_DOS) {
    uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    if (attributes & 0x01) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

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
  if (normalized.size() >= 2 && normalized[1] == ':') return std::nullopt;     // a drive prefix
  SafePath path;
  size_t start = 0;
  while (start <= normalized.size()) {
    size_t slash = normalized.find('/', start);
    if (slash == std::string::npos) slash = normalized.size();
    std::string component = normalized.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;
    path.raw.push_back(component);
    if (component == ".") continue;
    if (component == "..") {
      if (path.folded.empty()) return std::nullopt;
      path.folded.pop_back();
      continue;
    }
    path.folded.push_back(std::move(component));
  }
  return path;
}

std::string join_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i];
  }
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return (a > UINT64_MAX - b) ? UINT64_MAX : a + b; }

constexpr size_t kCopyChunk = 1 << 20;

// Below this much declared data, starting workers costs more than it saves.
constexpr uint64_t kParallelMinimumBytes = 4u << 20;
constexpr unsigned kMaxWorkers = 16;

using ArchivePtr = std::unique_ptr<zip_t, ZipCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// An archive handle over the bytes (which must outlive it), or the reader's error text.
Result<ArchivePtr> open_archive(std::string_view zip_bytes) {
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &open_error);
  if (!source) {
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return err(std::move(text));
  }
  ArchivePtr archive(zip_open_from_source(source, ZIP_RDONLY, &open_error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return err(std::move(text));
  }
  zip_error_fini(&open_error);
  return archive;
}

// Why entry `index` could not be opened: the refusals of encrypted entries and unknown methods in
// our words, anything else in the reader's.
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

// The open that the ordered extraction makes first of every entry, for its failure: none when the
// entry opens.
std::optional<Error> open_failure(zip_t* archive, zip_uint64_t index) {
  EntryPtr opened(zip_fopen_index(archive, index, 0));
  if (opened) return std::nullopt;
  return err(entry_open_error(archive, index));
}

// What opening entry `index` refuses in our own words, decided from its central-directory record
// alone: the reader refuses an encrypted entry (no password is ever given) and an unknown method
// before it reads anything else of the entry. Where the record cannot be had the entry is opened.
Status open_refusal(zip_t* archive, zip_uint64_t index, std::optional<zip_stat_t>& stat) {
  zip_stat_t record;
  zip_stat_init(&record);
  constexpr zip_uint64_t kNeeded = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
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
                                 const std::optional<std::vector<std::string>>& folder_list, Opening opening) {
  CheckedEntry out;
  if (opening == Opening::open) {
    out.opened.reset(zip_fopen_index(archive, index, 0));
    if (!out.opened) return err(entry_open_error(archive, index));
  } else {
    KM_TRY(open_refusal(archive, index, out.stat));
  }

  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (!raw_name) return err(texts::zip_entry_error(index, zip_error_strerror(zip_get_error(archive))));
  const std::string name = raw_name;
  out.shown = utf8_lossy(name);

  auto path = safe_path_of(name);
  if (!path) return err(texts::points_outside(out.shown));
  const bool skipped = std::any_of(path->raw.begin(), path->raw.end(), [](const std::string& c) {
    return c == ".DS_Store" || c == "__MACOSX";
  });
  if (skipped) return out;

  out.mode = entry_unix_mode(archive, index);
  if (out.mode && (*out.mode & 0xF000) == 0xA000) return err(texts::symbolic_link(out.shown));

  if (path->raw.empty() || path->raw.front() == "." || path->folded.empty()) return err(texts::has_no_folder(out.shown));
  out.top = utf8_lossy(path->folded.front());

  if (folder_list) {
    const bool listed = std::any_of(folder_list->begin(), folder_list->end(),
                                    [&](const std::string& e) { return matches_folder_pattern(e, out.top); });
    if (!listed) return err(texts::not_this_mods_folder(out.top, join_entries(*folder_list)));
  }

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

fs::path target_of(const fs::path& staging, const std::vector<std::string>& folded) {
  fs::path target = staging;
  for (const std::string& component : folded) target /= component;
  return target;
}

Result<zip_stat_t> stat_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    return err(texts::zip_entry_error(index, zip_error_strerror(zip_get_error(archive))));
  return stat;
}

uint64_t declared_size(const zip_stat_t& stat) { return (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0; }

// Creates each folder once; folders already made are remembered.
struct FolderMaker {
  std::unordered_set<std::string> made;
  Status make(const fs::path& folder) {
    if (made.count(folder.native())) return ok_status();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(os_error_text(ec));
    made.insert(folder.native());
    return ok_status();
  }
};

// Left uninitialised: only the pages a copy touches are ever mapped.
struct Buffer {
  explicit Buffer(size_t bytes) : data(std::make_unique_for_overwrite<char[]>(bytes)), size(bytes) {}
  std::unique_ptr<char[]> data;
  size_t size;
};

struct Copied {
  uint64_t bytes = 0;
  bool reached_end = false;  // false: stopped at the bound with data left
};

// Copies an entry's data into `fd`, at most `bound` bytes, reading with `read(buffer, size)`
// (bytes read, 0 at the end, or the reader's error). A read failure (a CRC-32 mismatch that the
// reader reports at the end included) or a write failure is that error's text.
template <class Read>
Result<Copied> copy_entry(Read&& read, int fd, uint64_t bound, Buffer& buffer) {
  Copied out;
  while (out.bytes < bound) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size, bound - out.bytes));
    KM_ASSIGN(const size_t got, read(buffer.data.get(), want));
    if (got == 0) {
      out.reached_end = true;
      return out;
    }
    KM_TRY(write_all(fd, std::string_view(buffer.data.get(), got)));
    out.bytes += got;
  }
  return out;
}

// One read from an entry opened on an archive that no other thread uses.
Result<size_t> read_entry(zip_file_t* entry, char* buffer, size_t size) {
  const zip_int64_t got = zip_fread(entry, buffer, size);
  if (got < 0) return err(zip_error_strerror(zip_file_get_error(entry)));
  return static_cast<size_t>(got);
}

// Creates (or truncates) the target file, 0666 within the umask; the full path goes in front of
// a failure.
Result<int> create_target(const fs::path& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(texts::file_error(path_display(target), last_os_error_text()));
  return fd;
}

// The entry's own permission bits, when it carries any.
Status apply_mode(int fd, const std::optional<uint32_t>& mode, mode_t umask_bits) {
  if (mode && (*mode & 0777) != 0) {
    if (::fchmod(fd, static_cast<mode_t>(*mode & 0777) & ~umask_bits) != 0) return err(last_os_error_text());
  }
  return ok_status();
}

// Every entry in central-directory order, each written before the next is looked at: the
// reference order of checks, writes and failures.
Result<std::vector<std::string>> extract_in_order(zip_t* archive, const fs::path& staging,
                                                  const std::optional<std::vector<std::string>>& folder_list,
                                                  uint64_t unpack_limit) {
  const mode_t umask_bits = process_umask();
  uint64_t declared_total = 0;
  uint64_t written_total = 0;
  std::set<std::string> top_names;
  FolderMaker folders;
  Buffer buffer(kCopyChunk);

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t signed_index = 0; signed_index < count; ++signed_index) {
    const auto index = static_cast<zip_uint64_t>(signed_index);
    KM_ASSIGN(CheckedEntry entry, check_entry(archive, index, folder_list, Opening::open));
    if (entry.kind == CheckedEntry::Kind::Skipped) continue;
    const fs::path target = target_of(staging, entry.folded);
    if (entry.kind == CheckedEntry::Kind::Folder) {
      KM_TRY(folders.make(target));
      top_names.insert(entry.top);
      continue;
    }

    KM_ASSIGN(const zip_stat_t stat, stat_entry(archive, index));
    declared_total = saturating_add(declared_total, declared_size(stat));
    if (declared_total > unpack_limit) return err(std::string(texts::kTooLarge));

    KM_TRY(folders.make(target.parent_path()));
    KM_ASSIGN(const int fd, create_target(target));
    FdCloser closer{fd};
    // Read through a bound of one byte past the limit, so an entry that lies about its size stops
    // there; the bytes already written by earlier entries count against the same limit.
    const uint64_t room = unpack_limit + 1 - std::min(written_total, unpack_limit + 1);
    zip_file_t* opened = entry.opened.get();
    KM_ASSIGN(const Copied copied,
              copy_entry([opened](char* data, size_t size) { return read_entry(opened, data, size); }, fd, room, buffer));
    written_total += copied.bytes;
    if (written_total > unpack_limit) return err(std::string(texts::kTooLarge));
    KM_TRY(apply_mode(fd, entry.mode, umask_bits));
    top_names.insert(entry.top);
  }

  if (top_names.empty()) return err(std::string(texts::kZipEmpty));
  return std::vector<std::string>(top_names.begin(), top_names.end());
}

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

FileJob open_only_job(zip_uint64_t index) { return FileJob{index, {}, std::nullopt, 0, false, 0, true}; }

FileJob file_job(zip_uint64_t index, std::string path, std::optional<uint32_t> mode, const zip_stat_t& stat) {
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  const bool inflate_here = (stat.valid & kNeeded) == kNeeded && stat.comp_method == ZIP_CM_DEFLATE &&
                            stat.encryption_method == ZIP_EM_NONE;
  return FileJob{index, std::move(path), mode, declared_size(stat), inflate_here, stat.crc};
}

// A folder to create below staging ("" for staging itself), for entry `index`, the first that
// needs it.
struct FolderJob {
  zip_uint64_t index;
  std::string path;
};

std::string joined_path(const std::vector<std::string>& components, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += components[i];
  }
  return out;
}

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
      if (file_paths.count(prefix)) return true;
    }
    return false;
  };
  auto needs_folder = [&](zip_uint64_t index, std::string path) {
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
    if (crosses_a_file(entry.folded, is_folder ? entry.folded.size() : entry.folded.size() - 1)) {
      plan.order_matters = true;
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

fs::path below(const fs::path& staging, const std::string& path) { return path.empty() ? staging : staging / path; }

// Creates the planned folders in entry order; the first that cannot be made fails its entry.
void make_planned_folders(zip_t* archive, Plan& plan, const fs::path& staging) {
  for (const FolderJob& job : plan.folders) {
    std::error_code ec;
    fs::create_directories(below(staging, job.path), ec);
    if (ec) {
      const zip_uint64_t index = job.index;
      plan.fail_checked(archive, index, err(os_error_text(ec)));
      return;
    }
  }
}

// The earliest entry whose writing failed, among those reported from several workers: where the
// ordered extraction would have stopped (its failure is then answered by that extraction).
class EarliestFailure {
 public:
  void offer(zip_uint64_t index) {
    zip_uint64_t earliest = index_.load();
    while (index < earliest && !index_.compare_exchange_weak(earliest, index)) {
    }
  }
  // True when an entry before `index` has failed: the ordered extraction would have stopped there.
  bool before(zip_uint64_t index) const { return index_.load() < index; }
  zip_uint64_t index() const { return index_.load(); }

 private:
  std::atomic<zip_uint64_t> index_{UINT64_MAX};
};

// The one archive handle, shared by the workers. Reading the central directory costs every
// handle a local-time conversion per entry under the C library's time-zone lock, so handles of
// their own would keep the workers waiting on each other; libzip's objects are not made for
// several threads, so every call on the archive and on the entries opened from it holds the lock.
// Under it a deflated entry's raw bytes are only copied out, to be inflated outside; any other
// entry is read through libzip under it a chunk at a time. Writing always happens outside.
struct SharedArchive {
  zip_t* archive;
  std::mutex mutex;
};

// An entry opened on the shared archive.
class SharedEntry {
 public:
  // The entry opened (with ZIP_FL_COMPRESSED: its raw bytes), or why it could not be.
  static Result<SharedEntry> open(SharedArchive& shared, zip_uint64_t index, zip_flags_t flags) {
    std::lock_guard lock(shared.mutex);
    zip_file_t* file = zip_fopen_index(shared.archive, index, flags);
    if (!file) return err(entry_open_error(shared.archive, index));
    return SharedEntry(shared, file);
  }
  SharedEntry(SharedEntry&& other) noexcept : shared_(other.shared_), file_(std::exchange(other.file_, nullptr)) {}
  SharedEntry& operator=(SharedEntry&&) = delete;
  ~SharedEntry() {
    if (!file_) return;
    std::lock_guard lock(shared_.mutex);
    zip_fclose(file_);
  }

  Result<size_t> read(char* buffer, size_t size) {
    std::lock_guard lock(shared_.mutex);
    return read_entry(file_, buffer, size);
  }

 private:
  SharedEntry(SharedArchive& shared, zip_file_t* file) : shared_(shared), file_(file) {}
  SharedArchive& shared_;
  zip_file_t* file_;
};

constexpr size_t kWorkerChunk = 256 << 10;

// A worker's buffers: raw bytes in, inflated bytes out.
struct WorkerBuffers {
  Buffer in{kWorkerChunk};
  Buffer out{kWorkerChunk};
};

// Inflates a deflated entry from its raw bytes into `fd`, as libzip's reader would. True only when
// the stream ends with exactly the declared size and CRC-32 and every byte was written; on
// anything else the caller has the reader write the entry again, so that an entry which is not
// plainly sound keeps the reader's outcome and its words.
bool inflate_entry(SharedEntry& raw, int fd, const FileJob& job, WorkerBuffers& buffers) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  struct StreamEnd {
    z_stream& stream;
    ~StreamEnd() { inflateEnd(&stream); }
  } stream_end{stream};
  uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    if (stream.avail_in == 0) {
      auto got = raw.read(buffers.in.data.get(), buffers.in.size);
      if (!got.ok() || *got == 0) return false;  // unreadable, or the stream stops short
      stream.next_in = reinterpret_cast<Bytef*>(buffers.in.data.get());
      stream.avail_in = static_cast<uInt>(*got);
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffers.out.data.get());
    stream.avail_out = static_cast<uInt>(buffers.out.size);
    const int status = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR with input left would mean no progress at all: not a stream to trust.
    if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && stream.avail_in == 0)) return false;
    const size_t produced = buffers.out.size - stream.avail_out;
    if (produced > job.declared - written) return false;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buffers.out.data.get()), produced);
    if (!write_all(fd, std::string_view(buffers.out.data.get(), produced)).ok()) return false;
    written += produced;
    if (status == Z_STREAM_END) return written == job.declared && crc == job.crc;
  }
}

// What writing a file costs beside its bytes (creating, closing), counted as this many bytes.
constexpr uint64_t kFileCostBytes = 16u << 10;

// The files cut into runs of consecutive entries of about equal cost, about sixteen per worker,
// so that the last runs to finish balance the load: where each run starts, and the end.
std::vector<size_t> run_starts(const std::vector<FileJob>& files, unsigned workers) {
  uint64_t total = 0;
  for (const FileJob& job : files) total = saturating_add(total, saturating_add(job.declared, kFileCostBytes));
  const uint64_t budget = std::max<uint64_t>(total / (uint64_t{workers} * 16), kFileCostBytes);
  std::vector<size_t> starts{0};
  uint64_t in_run = 0;
  for (size_t at = 0; at < files.size(); ++at) {
    in_run = saturating_add(in_run, saturating_add(files[at].declared, kFileCostBytes));
    if (in_run >= budget && at + 1 < files.size()) {
      starts.push_back(at + 1);
      in_run = 0;
    }
  }
  starts.push_back(files.size());
  return starts;
}

// Writes the planned files, taking runs of consecutive entries in entry order from a shared
// counter: neighbouring entries mostly share a folder, and workers creating files in one folder
// at once wait for each other on it. Each file is read through a bound of one byte past its
// declared size: the declared sizes already passed the limit, so only an entry that lies about
// its size can break it, and that entry is flagged.
struct FileWriters {
  const std::vector<FileJob>& files;
  const fs::path& staging;
  SharedArchive shared;
  mode_t umask_bits;
  std::vector<size_t> runs;  // run_starts
  std::atomic<size_t> next_run{0};
  std::atomic<bool> size_lie{false};
  EarliestFailure failures;

  void run() {
    WorkerBuffers buffers;
    for (;;) {
      const size_t run = next_run.fetch_add(1);
      if (run + 1 >= runs.size()) return;
      for (size_t at = runs[run]; at < runs[run + 1]; ++at) {
        if (size_lie.load()) return;
        const FileJob& job = files[at];
        if (failures.before(job.index)) break;  // so are the rest of this run
        if (!write_one(job, buffers).ok()) failures.offer(job.index);
      }
    }
  }

  Status write_one(const FileJob& job, WorkerBuffers& buffers) {
    if (job.open_only) {
      KM_TRY(SharedEntry::open(shared, job.index, 0));
      return ok_status();
    }
    if (job.inflate_here && write_inflated(job, buffers)) return ok_status();
    return write_read(job, buffers);
  }

  // The worker's own inflating; false leaves the entry to write_read.
  bool write_inflated(const FileJob& job, WorkerBuffers& buffers) {
    auto raw = SharedEntry::open(shared, job.index, ZIP_FL_COMPRESSED);
    if (!raw.ok()) return false;
    auto fd = create_target(below(staging, job.path));
    if (!fd.ok()) return false;
    FdCloser closer{*fd};
    return inflate_entry(*raw, *fd, job, buffers) && apply_mode(*fd, job.mode, umask_bits).ok();
  }

  // The entry as libzip's reader gives it.
  Status write_read(const FileJob& job, WorkerBuffers& buffers) {
    KM_ASSIGN(SharedEntry entry, SharedEntry::open(shared, job.index, 0));
    KM_ASSIGN(const int fd, create_target(below(staging, job.path)));
    FdCloser closer{fd};
    const uint64_t bound = job.declared == UINT64_MAX ? UINT64_MAX : job.declared + 1;
    KM_ASSIGN(const Copied copied,
              copy_entry([&entry](char* data, size_t size) { return entry.read(data, size); }, fd, bound, buffers.in));
    if (!copied.reached_end) {
      size_lie.store(true);
      return ok_status();
    }
    return apply_mode(fd, job.mode, umask_bits);
  }
};

// The cores this process may run on (its affinity mask, so a process held to one core unpacks
// on one).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned worker_count(const Plan& plan, unsigned requested) {
  unsigned workers = requested;
  if (workers == 0) {
    if (plan.declared_total < kParallelMinimumBytes) return 1;
    workers = usable_cores();
  }
  workers = std::min(workers, kMaxWorkers);
  return static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(plan.files.size(), 1)));
}

// Empties the staging folder again, for a fresh ordered extraction.
void clear_folder(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
  }
}

}  // namespace

struct CheckedZip::State {
  std::string_view bytes;  // the caller's
  ArchivePtr archive;      // over the bytes
  std::optional<std::vector<std::string>> folder_list;
  uint64_t unpack_limit = kUnpackLimit;
  std::optional<Error> open_failure;
  Plan plan;
};

CheckedZip::CheckedZip(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckedZip::CheckedZip(CheckedZip&&) noexcept = default;
CheckedZip& CheckedZip::operator=(CheckedZip&&) noexcept = default;
CheckedZip::~CheckedZip() = default;

CheckedZip check_mod_zip(std::string_view zip_bytes, const std::optional<std::vector<std::string>>& folder_list,
                         uint64_t unpack_limit) {
  auto state = std::make_unique<CheckedZip::State>();
  state->bytes = zip_bytes;
  state->folder_list = folder_list;
  state->unpack_limit = unpack_limit;
  if (zip_bytes.empty()) {
    state->open_failure = err(texts::not_a_zip(zip_error_text(ZIP_ER_NOZIP)));
    return CheckedZip(std::move(state));
  }
  auto opened = open_archive(zip_bytes);
  if (!opened.ok()) {
    state->open_failure = err(texts::not_a_zip(opened.error()));
    return CheckedZip(std::move(state));
  }
  state->archive = std::move(opened).value();
  state->plan = plan_extraction(state->archive.get(), folder_list, unpack_limit);
  return CheckedZip(std::move(state));
}

Result<std::vector<std::string>> unpack_checked_zip(CheckedZip checked, const fs::path& staging, unsigned workers) {
  CheckedZip::State& state = *checked.state_;
  if (state.open_failure) return *std::move(state.open_failure);
  // The bytes are read under the archive's lock (see SharedArchive), and a page of a download
  // that nothing has read yet is mapped in on its first touch, under that lock too: helpers touch
  // the pages first, ahead of the workers, which go through the archive in entry order. Pages the
  // checksum already read cost the helpers a plain read.
  const ReadAhead read_ahead(state.bytes);
  zip_t* archive = state.archive.get();
  Plan& plan = state.plan;
  if (plan.order_matters) return extract_in_order(archive, staging, state.folder_list, state.unpack_limit);

  // Every folder and file before the first failing check is written, as the ordered extraction
  // would have done before it met that check.
  make_planned_folders(archive, plan, staging);
  const unsigned count = worker_count(plan, workers);
  FileWriters writers{plan.files, staging, SharedArchive{archive}, process_umask(), run_starts(plan.files, count)};
  std::vector<std::future<void>> helpers;
  for (unsigned i = 1; i < count; ++i) {
    // noexcept: an exception thrown by a writer ends the process on its own thread, never reaching this one.
    std::future<void> helper = start_side_thread([&writers]() noexcept { writers.run(); }, WithoutThread::skip);
    if (!helper.valid()) break;  // no more threads to be had: fewer workers
    helpers.push_back(std::move(helper));
  }
  writers.run();
  for (std::future<void>& helper : helpers) helper.get();

  if (writers.size_lie.load() || writers.failures.index() < plan.failed_at) {
    // An entry holds more than it declares: whether and where the limit breaks depends on the
    // bytes written before it in entry order. An entry failed while being written: the workers
    // have made every planned folder and may have written files of later entries, which the
    // ordered extraction never reaches, and the failing entry only as far as their reads got.
    // Either way the ordered extraction decides, from an empty folder: the failure path costs
    // a second unpacking up to the failing entry, the path that succeeds costs nothing.
    clear_folder(staging);
    return extract_in_order(archive, staging, state.folder_list, state.unpack_limit);
  }
  if (plan.failure) return *std::move(plan.failure);
  if (plan.top_names.empty()) return err(std::string(texts::kZipEmpty));
  return std::vector<std::string>(plan.top_names.begin(), plan.top_names.end());
}

Result<std::vector<std::string>> extract_mod_zip(std::string_view zip_bytes, const fs::path& staging,
                                                 const std::optional<std::vector<std::string>>& folder_list,
                                                 uint64_t unpack_limit, unsigned workers) {
  return unpack_checked_zip(check_mod_zip(zip_bytes, folder_list, unpack_limit), staging, workers);
}

// Below this much the pages are touched fast enough by the reader itself. Mapping pages in does
// not get faster with more than a few threads at it.
constexpr size_t kReadAheadMinimum = 8u << 20;
constexpr size_t kReadAheadSlice = 2u << 20;
constexpr unsigned kReadAheadHelpers = 3;

struct ReadAhead::Helpers {
  std::string_view bytes;
  std::atomic<size_t> next{0};
  std::atomic<unsigned char> sink{0};  // keeps the reads from being left out
  std::vector<std::future<void>> threads;

  void touch() {
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    unsigned char seen = 0;
    for (;;) {
      const size_t start = next.fetch_add(kReadAheadSlice);
      if (start >= bytes.size()) break;
      const size_t end = std::min(bytes.size(), start + kReadAheadSlice);
      for (size_t at = start; at < end; at += step) seen ^= static_cast<unsigned char>(bytes[at]);
    }
    sink.fetch_xor(seen, std::memory_order_relaxed);
  }
};

ReadAhead::ReadAhead(std::string_view bytes) {
  if (bytes.size() < kReadAheadMinimum) return;
  const unsigned count = std::min(usable_cores() - 1, kReadAheadHelpers);
  if (count == 0) return;
  helpers_ = std::make_unique<Helpers>();
  helpers_->bytes = bytes;
  for (unsigned i = 0; i < count; ++i) {
    std::future<void> thread =
        start_side_thread([helpers = helpers_.get()]() noexcept { helpers->touch(); }, WithoutThread::skip);
    if (!thread.valid()) break;  // the reader touches what no helper does
    helpers_->threads.push_back(std::move(thread));
  }
}

ReadAhead::~ReadAhead() {
  if (!helpers_) return;
  helpers_->next.store(helpers_->bytes.size());  // nothing more is needed once the reader is done
  for (std::future<void>& thread : helpers_->threads) thread.get();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Status verify_sha256(std::string_view bytes, std::string_view expected) {
  return verify_sha256_digest(sha256_hex(bytes), expected);
}

Status verify_sha256_digest(std::string_view actual, std::string_view expected) {
  const std::string_view wanted = trim_unicode(expected);
  if (equals_ignoring_ascii_case(wanted, actual)) return ok_status();
  return err(texts::checksum_mismatch(wanted, actual));
}

}  // namespace km
