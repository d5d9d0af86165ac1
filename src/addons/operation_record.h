// The intent record of a file operation on a mod. Before an install, update, rollback, uninstall
// or folder removal makes its first move, it writes what it is about to do (every move, copy and
// removal, in order) into `operations/` in the data folder, and after each step how far it got.
// The record goes when the operation is done. A kill, a power cut or a failing disk at any point
// leaves a record that the next start (and the next operation on the same mod) finishes or
// undoes, so AddOns holds the old or the new version whole and a backup is never half made.
//
// The steps before `commit` only bring things into place beside what they replace (moves, copies
// kept beside their source, the backup record): interrupted before the commit, the operation is
// undone by putting back what had moved (itself a record, "undo", whose commit is 0). From `commit`
// on the new state is in place and the rest is carried to its end. Either way the record's
// `cleanup` paths (the staging and work folders) go last, so nothing of the operation stays.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/folder_moves.h"
#include "core/result.h"

namespace km {

struct FileStep {
  // Move: rename, else copy and remove the source. Stage: rename, else copy and keep the source
  // (until the cleanup). Remove: the path `from`. CopyFile: the user's keep file carried over the
  // one of the version just put in place (renamed, else copied; see carry_keep_file; records of
  // earlier builds carry them). WriteFile: `data` written whole to `to`. WriteSeed: `data`
  // written to `to` only when nothing is there, failures passed over. Copy: a copy of the tree
  // at `to`, the source kept where it is (a folder another mod ships, copied into a backup).
  // PutCopy: the player's copy from the keep store put in place of the one at `to`.
  enum class Kind { Move, Remove, CopyFile, Stage, WriteFile, WriteSeed, Copy, PutCopy };
  Kind kind = Kind::Move;
  std::filesystem::path from;  // Remove: the path removed; unused by the writes
  std::filesystem::path to;
  // Move: a missing source is not an error. CopyFile: carried only when the source is a regular
  // file (or a folder) and the destination's folder exists; any failure is passed over.
  // WriteFile: a write that fails is passed over.
  bool optional = false;
  std::string data;  // WriteFile, WriteSeed: the file's contents
  // A step that makes the new backup. Past the commit, a Stage of this kind that fails gives the
  // new backup up (the following backup steps are passed over, the earlier backup stays): a failed
  // copy costs a backup, never the installed mod.
  bool backup = false;

  static FileStep move(std::filesystem::path from, std::filesystem::path to, bool optional = false) {
    return {Kind::Move, std::move(from), std::move(to), optional, {}, false};
  }
  static FileStep remove(std::filesystem::path path) { return {Kind::Remove, std::move(path), {}, false, {}, false}; }
  static FileStep copy_file(std::filesystem::path from, std::filesystem::path to) {
    return {Kind::CopyFile, std::move(from), std::move(to), true, {}, false};
  }
  static FileStep stage(std::filesystem::path from, std::filesystem::path to) {
    return {Kind::Stage, std::move(from), std::move(to), false, {}, false};
  }
  static FileStep copy(std::filesystem::path from, std::filesystem::path to) {
    return {Kind::Copy, std::move(from), std::move(to), false, {}, false};
  }
  static FileStep put_copy(std::filesystem::path from, std::filesystem::path to) {
    return {Kind::PutCopy, std::move(from), std::move(to), false, {}, false};
  }
  static FileStep write_file(std::filesystem::path to, std::string data) {
    return {Kind::WriteFile, {}, std::move(to), false, std::move(data), false};
  }
  FileStep as_optional() && {
    optional = true;
    return std::move(*this);
  }
  static FileStep write_seed(std::filesystem::path to, std::string data) {
    return {Kind::WriteSeed, {}, std::move(to), true, std::move(data), false};
  }
  FileStep as_backup() && {
    backup = true;
    return std::move(*this);
  }
  bool operator==(const FileStep&) const = default;
};

struct OperationRecord {
  std::string owner;      // the mod id, or "folder-{name}" for a folder moved out on request
  std::string operation;  // "install", "rollback", "uninstall", "remove-folder", "undo"
  std::vector<FileStep> steps;
  size_t commit = 0;
  size_t done = 0;
  std::vector<std::filesystem::path> cleanup;  // removed when the steps are done or undone
  bool operator==(const OperationRecord&) const = default;
};

// The record as its file holds it, and back. Paths that are not UTF-8 are written as byte lists.
std::string operation_record_to_text(const OperationRecord& record);
Result<OperationRecord> parse_operation_record(std::string_view text);

// Where the records live: `operations` in the data folder.
std::filesystem::path operations_dir(const std::filesystem::path& data_dir);

// One operation in progress. `start` writes the record before anything moves. Every step and
// record update goes through `files`, which must outlive the operation.
class RecordedOperation {
 public:
  static Result<RecordedOperation> start(const std::filesystem::path& data_dir, OperationRecord record,
                                         const ModFileOps& files);
  // One already on disk (recovery), carried on from where its record says.
  RecordedOperation(std::filesystem::path file, OperationRecord record, const ModFileOps& files)
      : file_(std::move(file)), record_(std::move(record)), files_(&files) {}

  struct Failure {
    size_t step;
    std::string error;
  };
  // Runs the steps still to do. On a failure before the commit, everything done is moved back and
  // the record removed; on one after it, the record stays for the next start to finish. A putting
  // back that fails stops there too, its record kept: nothing the undo still needs is cleaned up.
  std::optional<Failure> run();

  const OperationRecord& record() const { return record_; }
  // Whether a seed file needed a folder of its own.
  bool created_folder() const { return created_folder_; }
  // Why the new backup was given up, when it was.
  const std::optional<std::string>& backup_lost() const { return backup_lost_; }

  // A keep file of the user's that went neither into AddOns nor into a backup, and where it was
  // put instead so that it outlives the operation.
  struct KeptAside {
    std::string keep;  // the keep path, as the catalog names it
    std::filesystem::path place;
  };
  const std::vector<KeptAside>& kept_aside() const { return kept_aside_; }

 private:
  // Runs the step the record says is next and notes it done; a failure ends the run.
  std::optional<Failure> run_next_step();
  // After a failed backup step: the backup steps done are put back and the keep files that only
  // the work folder still holds are carried to safety.
  void give_up_new_backup(size_t failed);

  std::filesystem::path file_;
  OperationRecord record_;
  const ModFileOps* files_;
  bool created_folder_ = false;
  std::optional<std::string> backup_lost_;
  std::vector<KeptAside> kept_aside_;
};

// Finishes or undoes every recorded operation (of one owner, or all). Answers a line per record
// that could not be carried to its end; such a record stays and is tried again next time.
std::vector<std::string> recover_file_operations(const std::filesystem::path& data_dir,
                                                 std::optional<std::string_view> owner = std::nullopt,
                                                 const ModFileOps& files = shipped_file_ops());

// Writes a whole file durably: a temporary file beside it, flushed to the disk, then renamed over
// it, and the folder flushed. A reader never sees half a file, whatever ends the write.
Status write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                          const ModFileOps& files = shipped_file_ops());

}  // namespace km
