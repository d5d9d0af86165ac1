#include "archive/zip_extract.h"

#include <zip.h>

#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "archive/read_ahead.h"
#include "archive/zip_plan.h"
#include "archive/zip_texts.h"
#include "archive/zip_workers.h"
#include "archive/zip_write.h"

namespace km {
namespace fs = std::filesystem;

using namespace unzip;

namespace {

constexpr size_t kCopyChunk = 1 << 20;

fs::path target_of(const fs::path& staging, const std::vector<std::string>& folded) {
  fs::path target = staging;
  for (const std::string& component : folded) target /= component;
  return target;
}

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
    if (declared_total > unpack_limit) return err(std::string(zip_texts::kTooLarge));

    KM_TRY(folders.make(target.parent_path()));
    KM_ASSIGN(const int fd, create_target(target));
    FdCloser closer{fd};
    // Read through a bound of one byte past the limit, so an entry that lies about its size stops
    // there; the bytes already written by earlier entries count against the same limit.
    const uint64_t room = unpack_limit + 1 - std::min(written_total, unpack_limit + 1);
    zip_file_t* opened = entry.opened.get();
    KM_ASSIGN(
        const Copied copied,
        copy_entry([opened](char* data, size_t size) { return read_entry(opened, data, size); }, fd, room, buffer));
    written_total += copied.bytes;
    if (written_total > unpack_limit) return err(std::string(zip_texts::kTooLarge));
    KM_TRY(apply_mode(fd, entry.mode, umask_bits));
    top_names.insert(entry.top);
  }

  if (top_names.empty()) return err(std::string(zip_texts::kZipEmpty));
  return std::vector<std::string>(top_names.begin(), top_names.end());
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
    state->open_failure = err(zip_texts::not_a_zip(zip_error_text(ZIP_ER_NOZIP)));
    return CheckedZip(std::move(state));
  }
  auto opened = open_archive(zip_bytes);
  if (!opened.ok()) {
    state->open_failure = err(zip_texts::not_a_zip(opened.error()));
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
  const WritingOutcome written = write_planned_files(archive, plan, staging, workers);

  if (written.size_lie || written.earliest_failure < plan.failed_at) {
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
  if (plan.top_names.empty()) return err(std::string(zip_texts::kZipEmpty));
  return std::vector<std::string>(plan.top_names.begin(), plan.top_names.end());
}

Result<std::vector<std::string>> extract_mod_zip(std::string_view zip_bytes, const fs::path& staging,
                                                 const std::optional<std::vector<std::string>>& folder_list,
                                                 uint64_t unpack_limit, unsigned workers) {
  return unpack_checked_zip(check_mod_zip(zip_bytes, folder_list, unpack_limit), staging, workers);
}

}  // namespace km
