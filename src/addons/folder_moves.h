// The few moves every change to a mod's folders is made of: remove, move (rename, else copy), copy.
//
// A move between file systems is a copy, and a copy can be cut short by a kill or a full disk. So
// the copy goes into a hidden sibling of the destination (".{name}.km-copy"), the source is then
// renamed to a hidden sibling of itself (".{name}.km-moved"), the copy is renamed into place, and
// only then is the moved-away source deleted. Every state a kill can leave is told apart by which
// of these names exist, and `settle_move` finishes or undoes it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/result.h"

namespace km {

// The rename every move goes through; the shipped program's is core's system_rename.
using RenameFn = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;

// The file operations a change to a mod's folders goes through, passed down from the command to
// every move and write. A default-made one is what the shipped program uses. Tests pass their own:
// a rename that fails half-way or as between two file systems, a full disk for one file, a kill
// at the Nth step; and the crash tests, whose kills never lose what was written, skip the flushes
// to the disk that only a power cut needs.
struct ModFileOps {
  RenameFn rename = system_rename;
  // Called between every two changes on disk that a mod operation makes; none in the shipped program.
  std::function<void()> step_point;
  // Asked with the file's path before each durable write; an error fails the write with it.
  std::function<std::error_code(const std::filesystem::path&)> write_failure;
  bool flush_to_disk = true;

  void step() const {
    if (step_point) step_point();
  }
};

// The shipped program's file operations (a default-made ModFileOps, never changed).
const ModFileOps& shipped_file_ops();

// Something is at the path itself (a link counts, whatever it points to).
bool occupied(const std::filesystem::path& path);

// Removes a folder tree, a file or a link (the link only, whether or not its target is there).
// Nothing there is success.
Status remove_path(const std::filesystem::path& path);

// Creates the destination's parent, settles an interrupted earlier move of the same pair, renames;
// when the rename fails, copies through the hidden sibling as described above. A source that is
// gone while the destination exists counts as moved.
Status move_path(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const ModFileOps& files);

// Finishes or undoes a move of the pair that a kill interrupted, from the names on disk. True when
// the move counts as done (the source is gone and the destination holds the whole tree).
bool settle_move(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const ModFileOps& files);

// Brings a tree to the destination and keeps the source: a rename when one works (then the
// source is gone), else a copy through the hidden sibling, renamed into place once whole. A
// destination already there counts as staged (an interrupted run got that far).
Status stage_path(const std::filesystem::path& source, const std::filesystem::path& destination,
                  const ModFileOps& files);

// A copy of the tree at the destination, the source kept: written beside it, renamed into place
// once whole. A destination already there counts as copied (an interrupted run got that far).
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const ModFileOps& files);

// Drops the partial copy an interrupted stage left; true when the destination is whole in place.
bool settle_stage(const std::filesystem::path& destination);

// The hidden sibling of `path` with the suffix: ".{name}{suffix}".
std::filesystem::path hidden_sibling(const std::filesystem::path& path, std::string_view suffix);
// The hidden names a move between file systems uses.
std::filesystem::path copy_sibling(const std::filesystem::path& destination);
std::filesystem::path moved_sibling(const std::filesystem::path& source);

// Copies folders and regular files (contents and permission bits) into a destination that does not
// exist yet; links and special files are left out.
Status copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& destination,
                    const ModFileOps& files);

// Copies one file over another (contents and permission bits). The copy is written beside the
// destination and renamed over it, so a read-only destination is replaced (the folder's rights
// count, not the file's) and a cut-short copy never leaves a half file in its place.
Status copy_file_over(const std::filesystem::path& source, const std::filesystem::path& destination);

// Flushes the folder's entries to the disk (the names a rename or a new file made), when `files`
// flushes at all.
Status sync_folder(const std::filesystem::path& folder, const ModFileOps& files);

// A plain rename (through the operations' rename), no copy fallback.
Status rename_path(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const ModFileOps& files);

// The undo step: each name moved back from `from` to `to`, replacing what is there; failures ignored.
void restore_folders(const std::vector<std::string>& names, const std::filesystem::path& from,
                     const std::filesystem::path& to, const ModFileOps& files);

}  // namespace km
