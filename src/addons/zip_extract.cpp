#include "addons/zip_extract.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>
#include <atomic>
#include <mutex>
#include <system_error>

#include "addons/addons_texts.h"
#include "addons/mod_folders.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;

namespace {

namespace texts = addons_texts;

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

// One entry after the checks that need nothing written: what it is and where it goes.
struct CheckedEntry {
  enum class Kind { Skipped, Folder, File } kind = Kind::Skipped;
  EntryPtr opened;
  std::string shown;                // the stored name, for messages
  std::string top;                  // the top name it adds
  std::vector<std::string> folded;  // the components of its target below staging
  std::optional<uint32_t> mode;
};

// The checks of one entry, in their order: it opens, its path is safe, it is not a Mac leftover
// (then skipped), not a link, inside a folder that the mod owns, and no loose file.
Result<CheckedEntry> check_entry(zip_t* archive, zip_uint64_t index,
                                 const std::optional<std::vector<std::string>>& folder_list) {
  CheckedEntry out;
  out.opened.reset(zip_fopen_index(archive, index, 0));
  if (!out.opened) return err(entry_open_error(archive, index));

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

Result<uint64_t> declared_size(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    return err(texts::zip_entry_error(index, zip_error_strerror(zip_get_error(archive))));
  return (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
}

// Creates each folder once; folders already made are remembered.
struct FolderMaker {
  std::set<fs::path> made;
  Status make(const fs::path& folder) {
    if (made.count(folder)) return ok_status();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(os_error_text(ec));
    made.insert(folder);
    return ok_status();
  }
};

struct Copied {
  uint64_t bytes = 0;
  bool reached_end = false;  // false: stopped at the bound with data left
};

// Copies the entry's data into `fd`, at most `bound` bytes. A read failure (a CRC-32 mismatch that
// the reader reports at the end included) or a write failure is that error's text.
Result<Copied> copy_entry(zip_file_t* entry, int fd, uint64_t bound, std::vector<char>& buffer) {
  Copied out;
  while (out.bytes < bound) {
    const zip_uint64_t want = std::min<uint64_t>(buffer.size(), bound - out.bytes);
    const zip_int64_t got = zip_fread(entry, buffer.data(), want);
    if (got < 0) return err(zip_error_strerror(zip_file_get_error(entry)));
    if (got == 0) {
      out.reached_end = true;
      return out;
    }
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      const ssize_t n = ::write(fd, buffer.data() + done, static_cast<size_t>(got) - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(last_os_error_text());
      }
      done += static_cast<size_t>(n);
    }
    out.bytes += static_cast<uint64_t>(got);
  }
  return out;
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
  std::vector<char> buffer(kCopyChunk);

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t signed_index = 0; signed_index < count; ++signed_index) {
    const auto index = static_cast<zip_uint64_t>(signed_index);
    KM_ASSIGN(CheckedEntry entry, check_entry(archive, index, folder_list));
    if (entry.kind == CheckedEntry::Kind::Skipped) continue;
    const fs::path target = target_of(staging, entry.folded);
    if (entry.kind == CheckedEntry::Kind::Folder) {
      KM_TRY(folders.make(target));
      top_names.insert(entry.top);
      continue;
    }

    KM_ASSIGN(const uint64_t declared, declared_size(archive, index));
    declared_total = saturating_add(declared_total, declared);
    if (declared_total > unpack_limit) return err(std::string(texts::kTooLarge));

    KM_TRY(folders.make(target.parent_path()));
    KM_ASSIGN(const int fd, create_target(target));
    FdCloser closer{fd};
    // Read through a bound of one byte past the limit, so an entry that lies about its size stops
    // there; the bytes already written by earlier entries count against the same limit.
    const uint64_t room = unpack_limit + 1 - std::min(written_total, unpack_limit + 1);
    KM_ASSIGN(const Copied copied, copy_entry(entry.opened.get(), fd, room, buffer));
    written_total += copied.bytes;
    if (written_total > unpack_limit) return err(std::string(texts::kTooLarge));
    KM_TRY(apply_mode(fd, entry.mode, umask_bits));
    top_names.insert(entry.top);
  }

  if (top_names.empty()) return err(std::string(texts::kZipEmpty));
  return std::vector<std::string>(top_names.begin(), top_names.end());
}

// One file to write, after every check of its entry passed.
struct FileJob {
  zip_uint64_t index;
  fs::path target;
  std::optional<uint32_t> mode;
  uint64_t declared;
};

// The checks of every entry in order, the folders created and the declared sizes counted, as the
// ordered extraction does them; the files are left to the workers.
struct Plan {
  std::vector<FileJob> files;
  std::set<std::string> top_names;
  uint64_t declared_total = 0;
  // The first failing check, at entry `failed_at`; later entries were not looked at.
  std::optional<Error> failure;
  zip_uint64_t failed_at = UINT64_MAX;
  // A file is also a folder of a later entry, or two entries write one file: the result then
  // depends on the order of the writes.
  bool order_matters = false;
};

Plan plan_extraction(zip_t* archive, const fs::path& staging,
                     const std::optional<std::vector<std::string>>& folder_list, uint64_t unpack_limit) {
  Plan plan;
  FolderMaker folders;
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
  auto fail = [&](zip_uint64_t index, Error error) {
    plan.failure = std::move(error);
    plan.failed_at = index;
    return std::move(plan);
  };

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t signed_index = 0; signed_index < count; ++signed_index) {
    const auto index = static_cast<zip_uint64_t>(signed_index);
    auto checked = check_entry(archive, index, folder_list);
    if (!checked.ok()) return fail(index, std::move(checked).take_error());
    CheckedEntry& entry = *checked;
    if (entry.kind == CheckedEntry::Kind::Skipped) continue;
    entry.opened.reset();
    const bool is_folder = entry.kind == CheckedEntry::Kind::Folder;
    if (crosses_a_file(entry.folded, is_folder ? entry.folded.size() : entry.folded.size() - 1)) {
      plan.order_matters = true;
      return plan;
    }
    const fs::path target = target_of(staging, entry.folded);
    if (is_folder) {
      if (auto made = folders.make(target); !made.ok()) return fail(index, std::move(made).take_error());
      plan.top_names.insert(entry.top);
      continue;
    }

    auto declared = declared_size(archive, index);
    if (!declared.ok()) return fail(index, std::move(declared).take_error());
    plan.declared_total = saturating_add(plan.declared_total, *declared);
    if (plan.declared_total > unpack_limit) return fail(index, err(std::string(texts::kTooLarge)));
    if (auto made = folders.make(target.parent_path()); !made.ok()) return fail(index, std::move(made).take_error());

    std::string joined;
    for (const std::string& component : entry.folded) {
      if (!joined.empty()) joined += '/';
      joined += component;
    }
    if (!file_paths.insert(std::move(joined)).second) {
      plan.order_matters = true;
      return plan;
    }
    plan.files.push_back(FileJob{index, target, entry.mode, *declared});
    plan.top_names.insert(entry.top);
  }
  return plan;
}

// The failure of the earliest entry among those reported from several workers: the one the
// ordered extraction would have met first.
class EarliestFailure {
 public:
  void offer(zip_uint64_t index, Error error) {
    std::lock_guard lock(mutex_);
    if (index < index_.load()) {
      index_.store(index);
      error_ = std::move(error);
    }
  }
  // True when an entry before `index` has failed: the ordered extraction would have stopped there.
  bool before(zip_uint64_t index) const { return index_.load() < index; }
  zip_uint64_t index() const { return index_.load(); }
  std::optional<Error> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::atomic<zip_uint64_t> index_{UINT64_MAX};
  std::optional<Error> error_;
};

// Writes the planned files, taking runs of consecutive entries in entry order from a shared
// counter: neighbouring entries mostly share a folder, and workers creating files in one folder
// at once wait for each other on it. Each file is read through a bound of one byte past its
// declared size: the declared sizes already passed the limit, so only an entry that lies about
// its size can break it, and that entry is flagged.
struct FileWriters {
  const std::vector<FileJob>& files;
  mode_t umask_bits;
  size_t run_length = 1;
  std::atomic<size_t> next{0};
  std::atomic<bool> size_lie{false};
  EarliestFailure failures;

  void run(zip_t* archive) {
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
      const size_t first = next.fetch_add(run_length);
      if (first >= files.size()) return;
      const size_t last = std::min(files.size(), first + run_length);
      for (size_t at = first; at < last; ++at) {
        if (size_lie.load()) return;
        const FileJob& job = files[at];
        if (failures.before(job.index)) break;  // so are the rest of this run
        Status written = write_one(archive, job, buffer);
        if (!written.ok()) failures.offer(job.index, std::move(written).take_error());
      }
    }
  }

  Status write_one(zip_t* archive, const FileJob& job, std::vector<char>& buffer) {
    EntryPtr entry(zip_fopen_index(archive, job.index, 0));
    if (!entry) return err(entry_open_error(archive, job.index));
    KM_ASSIGN(const int fd, create_target(job.target));
    FdCloser closer{fd};
    const uint64_t bound = job.declared == UINT64_MAX ? UINT64_MAX : job.declared + 1;
    KM_ASSIGN(const Copied copied, copy_entry(entry.get(), fd, bound, buffer));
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

Result<std::vector<std::string>> extract_mod_zip(std::string_view zip_bytes, const fs::path& staging,
                                                 const std::optional<std::vector<std::string>>& folder_list,
                                                 uint64_t unpack_limit, unsigned workers) {
  if (zip_bytes.empty()) return err(texts::not_a_zip(zip_error_text(ZIP_ER_NOZIP)));
  auto opened = open_archive(zip_bytes);
  if (!opened.ok()) return err(texts::not_a_zip(opened.error()));
  ArchivePtr archive = std::move(opened).value();

  Plan plan = plan_extraction(archive.get(), staging, folder_list, unpack_limit);
  if (plan.order_matters) {
    clear_folder(staging);
    return extract_in_order(archive.get(), staging, folder_list, unpack_limit);
  }

  // Every file before the first failing check is written, as the ordered extraction would have
  // done before it met that check.
  FileWriters writers{plan.files, process_umask()};
  const unsigned count = worker_count(plan, workers);
  // About eight runs per worker, so that the last ones to finish balance the load.
  writers.run_length = std::clamp<size_t>(plan.files.size() / (size_t{count} * 8), 1, 256);
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < count; ++i) {
    try {
      // Each helper reads the central directory into its own handle, all at once.
      helpers.emplace_back([&writers, zip_bytes] {
        auto handle = open_archive(zip_bytes);
        if (handle.ok()) writers.run(handle->get());  // else the other workers take its files
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer workers
    }
  }
  writers.run(archive.get());
  for (std::thread& helper : helpers) helper.join();

  if (writers.size_lie.load()) {
    // An entry holds more than it declares: whether and where the limit breaks depends on the
    // bytes written before it in entry order, so the ordered extraction decides.
    clear_folder(staging);
    return extract_in_order(archive.get(), staging, folder_list, unpack_limit);
  }
  if (writers.failures.index() < plan.failed_at) return *writers.failures.take();
  if (plan.failure) return *std::move(plan.failure);
  if (plan.top_names.empty()) return err(std::string(texts::kZipEmpty));
  return std::vector<std::string>(plan.top_names.begin(), plan.top_names.end());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Status verify_sha256(std::string_view bytes, std::string_view expected) {
  const std::string actual = sha256_hex(bytes);
  const std::string_view wanted = trim_unicode(expected);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  const bool same = wanted.size() == actual.size() &&
                    std::equal(wanted.begin(), wanted.end(), actual.begin(), [&](char a, char b) { return lower(a) == b; });
  if (same) return ok_status();
  return err(texts::checksum_mismatch(wanted, actual));
}

}  // namespace km
