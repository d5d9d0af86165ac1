#include "archive/zip_workers.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "archive/zip_write.h"
#include "core/side_thread.h"

namespace km::unzip {
namespace fs = std::filesystem;

namespace {

// Below this much declared data, starting workers costs more than it saves.
constexpr uint64_t kParallelMinimumBytes = 4u << 20;
constexpr unsigned kMaxWorkers = 16;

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

unsigned worker_count(const Plan& plan, unsigned requested) {
  unsigned workers = requested;
  if (workers == 0) {
    if (plan.declared_total < kParallelMinimumBytes) return 1;
    workers = usable_cores();
  }
  workers = std::min(workers, kMaxWorkers);
  return static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(plan.files.size(), 1)));
}

}  // namespace

WritingOutcome write_planned_files(zip_t* archive, const Plan& plan, const fs::path& staging, unsigned workers) {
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
  return WritingOutcome{writers.size_lie.load(), writers.failures.index()};
}

}  // namespace km::unzip
