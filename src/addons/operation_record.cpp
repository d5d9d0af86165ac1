#include "addons/operation_record.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "addons/folder_moves.h"
#include "addons/keep_store.h"
#include "addons/toc.h"
#include "core/clock.h"
#include "core/field_list.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {
namespace fs = std::filesystem;
namespace texts = addons_texts;

namespace {

ordered_json path_to_json(const fs::path& path) {
  const std::string& bytes = path.native();
  if (is_valid_utf8(bytes)) return bytes;
  ordered_json list = ordered_json::array();
  for (unsigned char c : bytes) list.push_back(static_cast<unsigned>(c));
  return list;
}

Result<fs::path> read_path(jr::Source& src) {
  KM_ASSIGN(jr::Token token, src.peek());
  if (token.kind != jr::Tok::BeginArray) {
    KM_ASSIGN(std::string text, jr::read_string(src));
    return fs::path(text);
  }
  std::string bytes;
  KM_TRY(jr::read_list(src, [&](jr::Source& s) -> Status {
    KM_ASSIGN(jr::Token byte, s.peek());
    KM_ASSIGN(uint32_t value, jr::read_u32(s));
    if (value > 255) return jr::invalid_type(s, byte, "a byte");
    bytes.push_back(static_cast<char>(value));
    return ok_status();
  }));
  return fs::path(bytes);
}

// Each step kind and its name in the record.
constexpr std::pair<FileStep::Kind, std::string_view> kStepKindNames[] = {
    {FileStep::Kind::Move, "move"},
    {FileStep::Kind::Remove, "remove"},
    {FileStep::Kind::CopyFile, "copy-file"},
    {FileStep::Kind::Stage, "stage"},
    {FileStep::Kind::WriteFile, "write-file"},
    {FileStep::Kind::WriteSeed, "write-seed"},
    {FileStep::Kind::Copy, "copy"},
    {FileStep::Kind::PutCopy, "put-copy"},
};

std::string_view kind_name(FileStep::Kind kind) {
  for (const auto& [known, name] : kStepKindNames)
    if (known == kind) return name;
  return "move";
}

std::optional<FileStep::Kind> kind_named(std::string_view name) {
  for (const auto& [kind, known] : kStepKindNames)
    if (known == name) return kind;
  return std::nullopt;
}

// File contents as the record holds them: text when it is UTF-8, else a list of bytes.
ordered_json bytes_to_json(const std::string& bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  ordered_json list = ordered_json::array();
  for (unsigned char c : bytes) list.push_back(static_cast<unsigned>(c));
  return list;
}

Result<std::string> read_bytes(jr::Source& src) {
  KM_ASSIGN(fs::path path, read_path(src));
  return std::move(path).native();
}

bool writes_a_file(FileStep::Kind kind) {
  return kind == FileStep::Kind::WriteFile || kind == FileStep::Kind::WriteSeed;
}

// Which steps hold which fields: a write has no source, a removal no destination, and only the
// writes have contents.
bool has_source(const FileStep& step) { return !writes_a_file(step.kind); }
bool has_destination(const FileStep& step) { return step.kind != FileStep::Kind::Remove; }
bool has_contents(const FileStep& step) { return writes_a_file(step.kind); }

// The keys of the records, listed once for the reader and the writer (core/field_list.h).
constexpr auto kFileStepFields = [] {
  using namespace record_fields;
  return record("FileStep", field("kind", Required, &FileStep::kind),
                field_held_by(&has_source, "from", Required, &FileStep::from),
                field_held_by(&has_destination, "to", Required, &FileStep::to),
                field("optional", Defaulted, &FileStep::optional),
                field_held_by(&has_contents, "data", Defaulted, &FileStep::data),
                field("backup", Defaulted, &FileStep::backup, Written::UnlessEmpty));
}();

constexpr auto kOperationRecordFields = [] {
  using namespace record_fields;
  return record("OperationRecord", field("owner", Required, &OperationRecord::owner),
                field("operation", Required, &OperationRecord::operation),
                field("commit", Required, &OperationRecord::commit), field("done", Required, &OperationRecord::done),
                field("steps", Required, &OperationRecord::steps),
                field("cleanup", Defaulted, &OperationRecord::cleanup));
}();

// How a step's value is read, by its member's type: paths and contents as text or bytes, the kind
// by its name, which is settled once the whole step is read.
struct StepValueReader {
  std::string* kind;
  Status operator()(jr::Source& src, FileStep::Kind&) const { return jr::into(*kind, &jr::read_string)(src); }
  Status operator()(jr::Source& src, fs::path& target) const { return jr::into(target, &read_path)(src); }
  Status operator()(jr::Source& src, bool& target) const { return jr::into(target, &jr::read_bool)(src); }
  Status operator()(jr::Source& src, std::string& contents) const { return jr::into(contents, &read_bytes)(src); }
};

// How a step's value is written, by its member's type.
struct StepValueWriter {
  ordered_json operator()(FileStep::Kind kind) const { return kind_name(kind); }
  ordered_json operator()(const fs::path& path) const { return path_to_json(path); }
  ordered_json operator()(bool value) const { return value; }
  ordered_json operator()(const std::string& contents) const { return bytes_to_json(contents); }
};

Result<FileStep> read_step(jr::Source& src) {
  FileStep step;
  std::string kind;
  KM_TRY(record_fields::read_fields(src, step, kFileStepFields, StepValueReader{&kind}, [&](FileStep& read) -> Status {
    const std::optional<FileStep::Kind> named = kind_named(kind);
    if (!named) return err(src.located(texts::unknown_step_kind(kind)));
    read.kind = *named;
    return ok_status();
  }));
  return step;
}

// How a record's value is read and written, by its member's type.
Status read_value(jr::Source& src, std::string& target) { return jr::into(target, &jr::read_string)(src); }
Status read_value(jr::Source& src, size_t& target) {
  KM_ASSIGN(uint64_t count, jr::read_u64(src));
  target = static_cast<size_t>(count);
  return ok_status();
}
Status read_value(jr::Source& src, std::vector<FileStep>& target) { return jr::read_list_into(src, target, read_step); }
Status read_value(jr::Source& src, std::vector<fs::path>& target) { return jr::read_list_into(src, target, read_path); }
ordered_json json_of(const std::string& text) { return text; }
ordered_json json_of(size_t count) { return count; }
ordered_json json_of(const std::vector<FileStep>& steps) {
  ordered_json list = ordered_json::array();
  for (const FileStep& step : steps)
    list.push_back(record_fields::fields_to_json(step, kFileStepFields, StepValueWriter{}));
  return list;
}
ordered_json json_of(const std::vector<fs::path>& paths) {
  ordered_json list = ordered_json::array();
  for (const fs::path& path : paths) list.push_back(path_to_json(path));
  return list;
}

// The user's keep file `mine` (in the work folder) moved over `theirs`, the copy of the version
// just put in place, when the folder for it is there: renamed (both lie on the game's file system,
// so no room is needed), else copied and its source removed. When neither works, the version's
// own copy is removed rather than left to pass for the user's in a later carry: the user's stays
// where it was and goes into the backup with its folder, where the next install or rollback
// finds it (an install takes a keep file missing in AddOns from the backup).
// A keep path that names a folder carries the whole folder the same way: the version's own folder
// of that name is removed first (a kill after that finds the user's still in the work folder, and
// the step, carried on, moves it in).
void carry_keep_file(const fs::path& mine, const fs::path& theirs, const ModFileOps& files) {
  std::error_code ec;
  if (!fs::is_directory(theirs.parent_path(), ec)) return;
  if (fs::is_directory(fs::symlink_status(mine, ec))) {
    if (!remove_path(theirs).ok()) return;
    (void)move_path(mine, theirs, files);
    return;
  }
  if (!fs::is_regular_file(mine, ec)) return;
  if (rename_path(mine, theirs, files).ok()) return;
  const std::error_code full = files.write_failure ? files.write_failure(theirs) : std::error_code();
  if (!full && copy_file_over(mine, theirs).ok()) {
    (void)remove_path(mine);
    return;
  }
  (void)remove_path(theirs);
}

Status run_step(const FileStep& step, bool& created_folder, const ModFileOps& files) {
  switch (step.kind) {
    case FileStep::Kind::Move:
      if (step.optional && !occupied(step.from) && !occupied(moved_sibling(step.from))) return ok_status();
      return move_path(step.from, step.to, files);
    case FileStep::Kind::Remove: return remove_path(step.from);
    case FileStep::Kind::CopyFile:
      carry_keep_file(step.from, step.to, files);
      return ok_status();  // whatever happened, the user's copy is where the next operation looks
    case FileStep::Kind::Stage: return stage_path(step.from, step.to, files);
    case FileStep::Kind::WriteFile: {
      std::error_code ec;
      fs::create_directories(step.to.parent_path(), ec);
      if (ec) return step.optional ? ok_status() : err(os_error_text(ec));
      Status written = write_file_durably(step.to, step.data, files);
      return step.optional ? ok_status() : written;
    }
    case FileStep::Kind::WriteSeed:
      if (write_seed_file(step.to, step.data, files.flush_to_disk)) created_folder = true;
      return ok_status();  // a seed file that cannot be written is passed over
    case FileStep::Kind::Copy: return copy_tree(step.from, step.to, files);
    case FileStep::Kind::PutCopy: return put_copy(step.from, step.to, files);
  }
  return ok_status();
}

// What puts the first `done` steps back, last first: a move is moved back; a staged tree is
// removed when its source is still whole, else moved back. Writes and the rest need no undoing:
// what they made lies in the cleanup paths or is replaced by the putting back.
OperationRecord undo_record(const OperationRecord& record) {
  OperationRecord undo;
  undo.owner = record.owner;
  undo.operation = "undo";
  for (size_t i = std::min(record.done, record.steps.size()); i-- > 0;) {
    const FileStep& step = record.steps[i];
    if (step.kind == FileStep::Kind::Move) undo.steps.push_back(FileStep::move(step.to, step.from, true));
    if (step.kind == FileStep::Kind::Stage) {
      if (occupied(step.from))
        undo.steps.push_back(FileStep::remove(step.to));
      else
        undo.steps.push_back(FileStep::move(step.to, step.from, true));
    }
    if (step.kind == FileStep::Kind::Copy) undo.steps.push_back(FileStep::remove(step.to));
  }
  undo.commit = 0;  // putting back is always carried to its end, never undone in turn
  undo.cleanup = record.cleanup;
  return undo;
}

// The trailing path components `a` and `b` share: the keep path, from its copy in the work
// folder and its place in AddOns.
fs::path shared_tail(const fs::path& a, const fs::path& b) {
  std::vector<fs::path> a_parts(a.begin(), a.end());
  std::vector<fs::path> b_parts(b.begin(), b.end());
  std::vector<fs::path> tail;
  while (!a_parts.empty() && !b_parts.empty() && a_parts.back() == b_parts.back()) {
    tail.insert(tail.begin(), a_parts.back());
    a_parts.pop_back();
    b_parts.pop_back();
  }
  fs::path joined;
  for (const fs::path& part : tail) joined /= part;
  return joined;
}

// A file moved by rename, else copied (written beside its destination, then renamed) and removed.
Status move_file(const fs::path& from, const fs::path& to, const ModFileOps& files) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return err(os_error_text(ec));
  if (rename_path(from, to, files).ok()) return ok_status();
  KM_TRY(copy_file_over(from, to));
  return remove_path(from);
}

// keep_last_copy for a keep path that names a folder: the user's folder takes the place of the
// version's own in AddOns, else goes whole into `leftovers`.
std::optional<RecordedOperation::KeptAside> keep_last_folder(const fs::path& mine, const fs::path& in_addons,
                                                             const fs::path& data_dir, const std::string& owner,
                                                             const ModFileOps& files) {
  std::error_code ec;
  if (fs::is_directory(in_addons.parent_path(), ec) && remove_path(in_addons).ok() &&
      move_path(mine, in_addons, files).ok())
    return std::nullopt;
  const fs::path keep = shared_tail(mine, in_addons);
  const fs::path in_leftovers = unique_place_in(data_dir / "leftovers", owner + ".kept") / keep;
  if (move_path(mine, in_leftovers, files).ok())
    return RecordedOperation::KeptAside{keep.generic_string(), in_leftovers};
  return RecordedOperation::KeptAside{keep.generic_string(), mine};
}

// The user's file `mine` (in the work folder, or staged from it into the new backup's temporary
// folder), when `in_addons` does not hold the same bytes: renamed over `in_addons` when its folder
// is there, else moved into the data folder's `leftovers`, else kept beside the work folder on the
// game's file system, where no operation removes it. Answers the place when it is not AddOns; a
// file that no move can take stays where it is, and the cleanup passes that folder over.
std::optional<RecordedOperation::KeptAside> keep_last_copy(const fs::path& mine, const fs::path& in_addons,
                                                           const fs::path& data_dir, const std::string& owner,
                                                           const ModFileOps& files) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(mine, ec))) return keep_last_folder(mine, in_addons, data_dir, owner, files);
  if (!fs::is_regular_file(mine, ec)) return std::nullopt;
  auto theirs = read_file_bytes(in_addons);
  auto ours = read_file_bytes(mine);
  if (ours.ok() && theirs.ok() && *ours == *theirs) return std::nullopt;
  if (fs::is_directory(in_addons.parent_path(), ec) && rename_path(mine, in_addons, files).ok()) return std::nullopt;
  const fs::path keep = shared_tail(mine, in_addons);
  const std::string keep_text = keep.generic_string();
  const fs::path in_leftovers = unique_place_in(data_dir / "leftovers", owner + ".kept") / keep;
  if (move_file(mine, in_leftovers, files).ok()) return RecordedOperation::KeptAside{keep_text, in_leftovers};
  fs::path addons_dir = in_addons;
  for (auto part = keep.begin(); part != keep.end(); ++part) addons_dir = addons_dir.parent_path();
  const fs::path game_side = addons_dir.parent_path();  // where AddOns and the work folder stand
  const fs::path kept_folder = unique_place_in(game_side, ".kelvors-mods-kept-" + owner);
  const fs::path beside = kept_folder / keep;
  std::error_code made;
  fs::create_directories(beside.parent_path(), made);
  if (!made && rename_path(mine, beside, files).ok()) return RecordedOperation::KeptAside{keep_text, beside};
  (void)remove_path(kept_folder);
  // No room for a folder even there: the file alone takes a name of its own beside the work
  // folder, a rename into a folder that exists. Never left inside the work folder, which the
  // next operation clears.
  std::string flat = keep_text;
  std::replace(flat.begin(), flat.end(), '/', '-');
  const fs::path alone = unique_place_in(game_side, ".kelvors-mods-kept-" + owner + "-" + flat);
  if (rename_path(mine, alone, files).ok()) return RecordedOperation::KeptAside{keep_text, alone};
  return RecordedOperation::KeptAside{keep_text, mine};
}

// Whether removing `path` would take one of the kept files with it.
bool holds_kept(const fs::path& path, const std::vector<RecordedOperation::KeptAside>& kept) {
  for (const auto& entry : kept) {
    const fs::path relative = entry.place.lexically_relative(path);
    if (!relative.empty() && *relative.begin() != "..") return true;
  }
  return false;
}

// Carries a record read from its file to its end (or back to the start).
std::optional<std::string> carry_on(const fs::path& file, OperationRecord record, const ModFileOps& files);

bool holds_folders_and_record(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "meta.json", ec) && holds_a_folder(folder);
}

// A backup swap cut short without a record (by a version that wrote none) can leave the only
// complete backup under `{id}.new` or `{id}.old` while `{id}` is missing: it takes the name back.
void adopt_orphaned_backups(const fs::path& data_dir, const ModFileOps& files) {
  const fs::path backups = backups_folder(data_dir);
  std::error_code ec;
  fs::directory_iterator it(backups, ec);
  if (ec) return;
  std::vector<fs::path> candidates;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".new") || name.ends_with(".old")) candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());
  for (const fs::path& candidate : candidates) {
    const std::string name = candidate.filename().string();
    const fs::path backup = backups / name.substr(0, name.size() - 4);
    if (fs::exists(fs::symlink_status(backup, ec)) || !holds_folders_and_record(candidate)) continue;
    (void)rename_path(candidate, backup, files);
  }
}

}  // namespace

std::string operation_record_to_text(const OperationRecord& record) {
  const ordered_json out =
      record_fields::fields_to_json(record, kOperationRecordFields, [](const auto& value) { return json_of(value); });
  return out.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<OperationRecord> parse_operation_record(std::string_view text) {
  OperationRecord record;
  KM_TRY(jr::read_document(text, [&](jr::Source& src) {
    return record_fields::read_fields(src, record, kOperationRecordFields,
                                      [](jr::Source& s, auto& target) { return read_value(s, target); });
  }));
  if (record.commit > record.steps.size() || record.done > record.steps.size())
    return err(std::string(texts::kOperationRecordOutOfRange));
  return record;
}

fs::path operations_dir(const fs::path& data_dir) { return data_dir / "operations"; }

Status write_file_durably(const fs::path& path, std::string_view bytes, const ModFileOps& files) {
  if (files.write_failure) {
    if (const std::error_code failure = files.write_failure(path)) return err(os_error_text(failure));
  }
  KM_TRY(files.flush_to_disk ? write_file_atomically(path, bytes) : write_file_replacing(path, bytes));
  (void)sync_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path(), files);
  return ok_status();
}

Result<RecordedOperation> RecordedOperation::start(const fs::path& data_dir, OperationRecord record,
                                                   const ModFileOps& files) {
  static std::atomic<unsigned long> counter{0};
  const fs::path folder = operations_dir(data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(os_error_text(ec));
  const fs::path file = folder / (record.owner + "." + std::to_string(unix_seconds_now()) + "-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".json");
  record.done = 0;
  KM_TRY(write_file_durably(file, operation_record_to_text(record), files));
  return RecordedOperation(file, std::move(record), files);
}

// Out of run's loop, where clang-tidy's check of optional accesses would not finish (see .clang-tidy).
std::optional<RecordedOperation::Failure> RecordedOperation::run_next_step() {
  const bool undoing = record_.operation == "undo";
  const size_t index = record_.done;
  const FileStep& step = record_.steps[index];
  files_->step();
  Status status = run_step(step, created_folder_, *files_);
  if (!status.ok() && !undoing && index >= record_.commit && step.backup) {
    // The new version stands; the copy into the data folder or the swap that makes it the
    // backup failed: the new backup is given up and the earlier one stays as it was.
    backup_lost_ = status.error();
    give_up_new_backup(index);
    size_t next = index + 1;
    while (next < record_.steps.size() && record_.steps[next].backup) ++next;
    record_.done = next;
    (void)write_file_durably(file_, operation_record_to_text(record_), *files_);  // a redo is harmless
    files_->step();
    return std::nullopt;
  }
  if (status.ok()) {
    files_->step();
    record_.done = index + 1;
    status = write_file_durably(file_, operation_record_to_text(record_), *files_);
    files_->step();
    if (status.ok() || record_.done >= record_.commit) return std::nullopt;  // past the commit: a redo is harmless
  }
  // Past the commit, or while putting back: the record stays for the next start.
  if (undoing || index >= record_.commit) return Failure{index, status.error()};
  OperationRecord undo = undo_record(record_);
  (void)write_file_durably(file_, operation_record_to_text(undo), *files_);
  files_->step();
  RecordedOperation back(file_, std::move(undo), *files_);
  (void)back.run();
  return Failure{index, status.error()};
}

std::optional<RecordedOperation::Failure> RecordedOperation::run() {
  while (record_.done < record_.steps.size()) {
    if (std::optional<Failure> failure = run_next_step()) return failure;
  }
  for (const fs::path& path : record_.cleanup) {
    if (holds_kept(path, kept_aside_)) continue;
    (void)remove_path(path);
    files_->step();
  }
  std::error_code ec;
  fs::remove(file_, ec);
  (void)sync_folder(file_.parent_path(), *files_);
  files_->step();
  return std::nullopt;
}

void RecordedOperation::give_up_new_backup(size_t failed) {
  // The backup steps done so far, last first: what the swap moved goes back to its name, so the
  // earlier backup is whole under `{id}` again. A failed putting back leaves `{id}.old`, which the
  // next start adopts.
  for (size_t i = failed; i-- > record_.commit && record_.steps[i].backup;) {
    const FileStep& done = record_.steps[i];
    if (done.kind != FileStep::Kind::Move || (!occupied(done.to) && !occupied(moved_sibling(done.to)))) continue;
    (void)move_path(done.to, done.from, *files_);
    files_->step();
  }
  // The user's keep files that were not carried into the restored version live only in the work
  // folder now, which the cleanup removes: each goes into AddOns after all, else into `leftovers`.
  const fs::path data_dir = file_.parent_path().parent_path();
  for (size_t i = record_.commit; i < failed; ++i) {
    const FileStep& carry = record_.steps[i];
    if (carry.kind != FileStep::Kind::CopyFile) continue;
    // A backup step may have renamed the file's folder into the new backup's temporary folder,
    // which the cleanup removes just the same.
    fs::path mine = carry.from;
    std::error_code ec;
    for (size_t j = i + 1; j < failed && !occupied(mine); ++j) {
      const FileStep& staged = record_.steps[j];
      if (staged.kind != FileStep::Kind::Stage || !staged.backup) continue;
      const fs::path inside = carry.from.lexically_relative(staged.from);
      if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") mine = staged.to / inside;
    }
    if (auto kept = keep_last_copy(mine, carry.to, data_dir, record_.owner, *files_)) {
      kept_aside_.push_back(std::move(*kept));
    }
    files_->step();
  }
}

namespace {

std::optional<std::string> carry_on(const fs::path& file, OperationRecord record, const ModFileOps& files) {
  if (record.done < record.steps.size()) {
    const FileStep& in_flight = record.steps[record.done];
    const bool settled = (in_flight.kind == FileStep::Kind::Move && settle_move(in_flight.from, in_flight.to, files)) ||
                         ((in_flight.kind == FileStep::Kind::Stage || in_flight.kind == FileStep::Kind::Copy) &&
                          settle_stage(in_flight.to));
    if (settled) {
      // Written before anything else moves: the record is never more than one step behind the disk.
      ++record.done;
      if (Status written = write_file_durably(file, operation_record_to_text(record), files); !written.ok())
        return texts::recovery_failed(path_display(file), written.error());
    }
  }
  if (record.done < record.commit) {
    record = undo_record(record);
    if (Status written = write_file_durably(file, operation_record_to_text(record), files); !written.ok())
      return texts::recovery_failed(path_display(file), written.error());
  }
  RecordedOperation operation(file, std::move(record), files);
  if (auto failure = operation.run()) return texts::recovery_failed(path_display(file), failure->error);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> recover_file_operations(const fs::path& data_dir, std::optional<std::string_view> owner,
                                                 const ModFileOps& file_ops) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(operations_dir(data_dir), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (owner && !name.starts_with(std::string(*owner) + ".")) continue;
    if (name.find(".json.tmp.") != std::string::npos) {
      (void)remove_path(it->path());  // a record update a kill cut short; the record itself is whole
      continue;
    }
    if (!name.ends_with(".json")) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  // An installed record's update that a kill cut short leaves its new file unrenamed; the record
  // itself is whole, old or new.
  fs::directory_iterator records(installed_records_folder(data_dir), ec);
  std::vector<fs::path> partial;
  for (const fs::directory_iterator end; !ec && records != end; records.increment(ec)) {
    const std::string name = records->path().filename().string();
    if (name.find(".json.tmp.") == std::string::npos) continue;
    if (!owner || name.starts_with(std::string(*owner) + ".json.tmp.")) partial.push_back(records->path());
  }
  ec.clear();
  for (const fs::path& path : partial) (void)remove_path(path);

  std::vector<std::string> problems;
  std::vector<std::string> pending;  // owners whose record stays
  for (const fs::path& file : files) {
    auto bytes = read_file_bytes(file);
    auto record = bytes.ok() ? parse_operation_record(*bytes) : Result<OperationRecord>(err(bytes.error()));
    if (!record.ok()) {
      // Records are written whole or not at all, so this one is foreign: kept aside for a person.
      fs::path aside = file;
      aside += ".unreadable";
      fs::rename(file, aside, ec);
      problems.push_back(texts::recovery_failed(path_display(file), record.error()));
      continue;
    }
    const std::string record_owner = record->owner;
    if (auto problem = carry_on(file, std::move(record).value(), file_ops)) {
      problems.push_back(std::move(*problem));
      pending.push_back(record_owner);
    }
  }
  if (!owner) {
    adopt_orphaned_backups(data_dir, file_ops);
    settle_keep_store(data_dir, file_ops);
    // A staging folder is only used while an install runs, and none runs at the start: one that
    // is still there was left by a kill before the install recorded anything.
    fs::directory_iterator staged(data_dir / "staging", ec);
    std::vector<fs::path> stale;
    for (const fs::directory_iterator end; !ec && staged != end; staged.increment(ec)) {
      const std::string name = staged->path().filename().string();
      if (std::find(pending.begin(), pending.end(), name) == pending.end()) stale.push_back(staged->path());
    }
    for (const fs::path& path : stale) (void)remove_path(path);
  }
  return problems;
}

}  // namespace km
