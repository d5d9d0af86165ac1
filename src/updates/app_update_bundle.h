// Putting a downloaded application in place of the running one. On Linux the "bundle" is the
// application's own install folder: the folder the install step makes for the executable
// (<prefix>/lib/kelvors-mods/), marked by a small file that every update archive carries too. A
// folder without that file (a build tree, ~/.local/bin, Downloads) may hold anything else of the
// user's, so an update never replaces it. An update archive is a gzip-compressed tar archive
// holding one top folder with the executable and the marker inside.
//
// The archive is unpacked into a fresh temporary folder beside the bundle (so the swap is a rename
// on one file system), entry by entry under strict rules: no absolute names, no "..", no link that
// leads out of the unpacked folder (resolved through the links unpacked before it), nothing but
// files, folders and links, and a cap on the bytes written. The executable must be an executable
// regular file. The bundle is then exchanged with the new folder in one atomic rename. The
// previous build stays in the temporary folder until the relaunch has started the new one, so a
// new build that cannot be started is swapped back out; the next start, or the next update,
// removes such temporary folders that a killed process left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace km {

// The file that marks an install folder; the install step writes it, every update archive holds it.
inline constexpr std::string_view kInstallFolderMarker = "kelvors-mods.install";

// True when `folder` is an install folder of the application: it holds the marker as a regular file.
bool is_install_folder(const std::filesystem::path& folder);

// The renames of the swap; a test replaces them to make one fail half-way. Each answers 0 or an
// errno value.
struct BundleRenames {
  // Swaps the two paths in one step (renameat2 with RENAME_EXCHANGE).
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
};
BundleRenames system_bundle_renames();

struct BundleInstallOptions;

// The build an install swapped out, kept in its temporary folder (locked, so that no other
// process's clean-up removes it) until it is dropped or put back.
class PreviousBuild {
 public:
  PreviousBuild() = default;
  PreviousBuild(PreviousBuild&& other) noexcept;
  PreviousBuild& operator=(PreviousBuild&& other) noexcept;
  PreviousBuild(const PreviousBuild&) = delete;
  PreviousBuild& operator=(const PreviousBuild&) = delete;
  // Removes the kept build with its temporary folder.
  ~PreviousBuild();

  bool empty() const { return temp_.empty(); }
  // Swaps the kept build back into the install folder; the build that was there stays in the
  // temporary folder, which the next start removes.
  Status restore();

 private:
  friend Status install_update_bundle(const std::filesystem::path&, std::string_view, std::string_view,
                                      const BundleInstallOptions&);
  friend std::string exec_updated_build(const std::function<std::string()>& exec);
  void drop();
  std::filesystem::path bundle_;  // the install folder
  std::filesystem::path kept_;    // the previous build, inside temp_
  std::filesystem::path temp_;    // the temporary folder beside the bundle
  int lock_fd_ = -1;              // holds the lock on temp_ (closed on exec)
};

struct BundleInstallOptions {
  uint64_t max_unpacked_bytes = 512ull << 20;
  BundleRenames renames = system_bundle_renames();
  // When set, the swapped-out build is handed over here instead of being removed at once.
  PreviousBuild* keep_previous = nullptr;
};

// Unpacks `archive` under `target` (an existing, empty folder) and answers the one top folder it
// held. On an error the caller removes `target`.
Result<std::filesystem::path> unpack_update_archive(std::string_view archive, const std::filesystem::path& target,
                                                    uint64_t max_unpacked_bytes);

// Replaces the install folder `bundle` by the top folder of `archive`, which must hold
// `executable_name` as an executable regular file and the marker. A `bundle` that is not an
// install folder is left alone. On an error the bundle is as it was and no temporary folder is left.
Status install_update_bundle(const std::filesystem::path& bundle, std::string_view archive,
                             std::string_view executable_name, const BundleInstallOptions& options = {});

// Removes the temporary folders of updates that a killed process left beside the install folder
// that holds `executable`; nothing when it is not in an install folder. Folders another running
// install holds are left alone.
void remove_leftover_update_copies(const std::filesystem::path& executable);

// The previous build of this process's update, kept for the relaunch: when the exec of the new
// build fails, the relaunch puts it back and starts it instead (exec_updated_build).
void keep_previous_build_for_relaunch(PreviousBuild previous);
// Drops the kept build (a relaunch that returned, as a test's does).
void drop_previous_build();
// The relaunch's exec of the installed executable (`exec` returns only when it failed, with the
// reason). With a kept build, a watcher process removes it once the exec has succeeded; when the
// exec fails, the kept build is put back and `exec` runs once more, starting it. Answers the last
// failure.
std::string exec_updated_build(const std::function<std::string()>& exec);

}  // namespace km
