// The few moves every change to a mod's folders is made of: remove, move (rename, else copy), copy.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"

namespace km {

// Removes a folder tree (a link to a folder: the link only) or a file. Nothing there is success.
Status remove_path(const std::filesystem::path& path);

// Creates the destination's parent, renames; when the rename fails, copies the tree with
// copy_dir_all and removes the source.
Status move_path(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies folders and regular files (contents and permission bits); links and special files are left out.
Status copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies one file over another (contents and permission bits).
Status copy_file_over(const std::filesystem::path& source, const std::filesystem::path& destination);

// A plain rename (through the replaceable rename below), no copy fallback.
Status rename_path(const std::filesystem::path& source, const std::filesystem::path& destination);

// The undo step: each name moved back from `from` to `to`, replacing what is there; failures ignored.
void restore_folders(const std::vector<std::string>& names, const std::filesystem::path& from,
                     const std::filesystem::path& to);

// The rename that move_path uses. Tests replace it to make moves fail or to force the copy fallback;
// the shipped program never changes it.
using RenameFn = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
std::error_code system_rename(const std::filesystem::path& source, const std::filesystem::path& destination);

class ScopedRenameForTests {
 public:
  explicit ScopedRenameForTests(RenameFn rename);
  ~ScopedRenameForTests();
  ScopedRenameForTests(const ScopedRenameForTests&) = delete;
  ScopedRenameForTests& operator=(const ScopedRenameForTests&) = delete;

 private:
  RenameFn previous_;
};

}  // namespace km
