// Putting a downloaded application in place of the running one. On Linux the "bundle" is the
// application's install path, <prefix>/lib/kelvors-mods: a link, made by the install step, to a
// versioned folder beside it (kelvors-mods-0.1.23/) that holds the executable and a small marker
// file that every update archive carries too. A folder without that file (a build tree,
// ~/.local/bin, Downloads) may hold anything else of the user's, so an update never replaces it.
// An update archive is a gzip-compressed tar archive holding one top folder with the executable
// and the marker inside.
//
// The archive is unpacked into a fresh temporary folder beside the link (so every move is a rename
// on one file system), entry by entry under strict rules: no absolute names, no "..", no link that
// leads out of the unpacked folder (resolved through the links unpacked before it), nothing but
// files, folders and links, and a cap on the bytes written. The executable must be an executable
// regular file. The new build is then renamed to its own versioned folder beside the previous one,
// and a new link to it is made in the temporary folder; the install path itself is not touched.
// The relaunch starts the new build from its versioned folder, and only once it has said that it
// started (app_update_relaunch.h) is that link renamed over the install path, after a second link
// beside it, "{link name}.previous", has been made to the build that ran before. Until the new
// build has proven itself over a whole session it is on trial: the previous build stays beside it,
// named by that link, and going back is one rename of that link over the install path. At every
// moment the install path leads to a build that has shown its page before, or to the new one after
// it did, on any POSIX file system. A build is removed by first renaming it into a temporary folder
// of an update, so that a kill half-way leaves a folder that the next clean-up knows; the next
// start, or the next update, removes the builds and temporary folders that a killed process left
// beside the link, and keeps the build that the previous build's link names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace km {

// The file that marks an install folder; the install step writes it, every update archive holds it.
inline constexpr std::string_view kInstallFolderMarker = "kelvors-mods.install";

// The program's install path as the install step makes it: a link of this name in <prefix>/lib.
inline constexpr std::string_view kInstallLinkName = "kelvors-mods";

// True when `folder` is an install folder of the application: it holds the marker as a regular file.
// `folder` may be the install path's link.
bool is_install_folder(const std::filesystem::path& folder);

// The name of the build folder that the install path `link` leads to: its target when that is a
// plain name (a folder beside the link) of a real folder holding the marker; none otherwise.
std::optional<std::string> linked_build_name(const std::filesystem::path& link);

// The link beside the install path `link` that names the previous build while a new build is on
// trial: "{link name}.previous".
std::filesystem::path previous_build_link(const std::filesystem::path& link);

// The version a build folder beside the install path `link` carries: its name after
// "{link name}-" (the whole name when it does not start so).
std::string build_folder_version(const std::filesystem::path& link, std::string_view folder_name);

// A new build on trial behind the install path: the install path leads to it, and the previous
// build's link names another build beside it, which stays until the new one has proven itself.
struct BuildOnTrial {
  std::filesystem::path link;  // the install path
  std::string build;           // the folder name of the build on trial, which the install path leads to
  std::string previous;        // the folder name of the previous build
};
// The build on trial behind the install path `link`, when there is one.
std::optional<BuildOnTrial> build_on_trial(const std::filesystem::path& link);

// The version of the build being tried that an update must wait for, if any: the build on trial
// behind the install path beside `executable`'s folder (or that `executable` is named through), or,
// when `running_on_trial` (this process is a new build whose start a watcher judges), the running
// build itself when its folder is a build beside an install path.
std::optional<std::string> build_being_tried(const std::filesystem::path& executable, bool running_on_trial);

// The executable named through the install path when `executable` (a canonical path, as
// /proc/self/exe gives it) lies in the build folder that the link kInstallLinkName beside that
// folder leads to; else `executable` unchanged. A relaunch through this path starts whatever build
// the link leads to by then.
std::filesystem::path executable_through_install_link(const std::filesystem::path& executable);

// The file operations of the switch; a test replaces them to make one fail, or to stop the process,
// half-way. Each answers 0 or an errno value.
struct BundleFileOps {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Makes a symbolic link at `at` holding `target`.
  std::function<int(const std::string& target, const std::filesystem::path& at)> make_link;
};
BundleFileOps system_bundle_file_ops();

struct BundleInstallOptions;

// A new build that an install put beside the install path and has not linked: the install path
// still leads to the build it led to before (the current one). Both builds and the temporary
// folder stay locked while it is kept, so that no other process's clean-up removes them; the
// relaunch starts the new build and hands them to its watcher. Dropping it removes the new build
// and the temporary folder and leaves the install path and the current build as they were.
class PendingBuild {
 public:
  PendingBuild() = default;
  PendingBuild(PendingBuild&& other) noexcept;
  PendingBuild& operator=(PendingBuild&& other) noexcept;
  PendingBuild(const PendingBuild&) = delete;
  PendingBuild& operator=(const PendingBuild&) = delete;
  ~PendingBuild();

  bool empty() const { return temp_.empty(); }

  const std::filesystem::path& link() const { return link_; }        // the install path
  const std::filesystem::path& current() const { return current_; }  // the build it leads to
  const std::filesystem::path& fresh() const { return fresh_; }      // the new build's folder
  const std::filesystem::path& temp() const { return temp_; }        // the temporary folder
  // A link to the new build, ready to be renamed over the install path.
  std::filesystem::path prepared_link() const { return temp_ / "link"; }
  // Where a build is renamed to before it is removed.
  std::filesystem::path set_aside() const { return temp_ / "old"; }
  // The descriptors of the locks on the three folders (those held): a watcher that keeps them
  // keeps other clean-ups away from them.
  std::vector<int> folder_locks() const;

 private:
  friend Status install_update_bundle(const std::filesystem::path&, std::string_view, std::string_view,
                                      std::string_view, const BundleInstallOptions&);
  void drop();
  std::filesystem::path link_;
  std::filesystem::path current_;
  std::filesystem::path fresh_;
  std::filesystem::path temp_;
  int current_lock_fd_ = -1;  // the locks on current_, fresh_ and temp_ (closed on exec)
  int fresh_lock_fd_ = -1;
  int temp_lock_fd_ = -1;
};

struct BundleInstallOptions {
  uint64_t max_unpacked_bytes = 512ull << 20;
  BundleFileOps file_ops = system_bundle_file_ops();
  // When set, the new build is left unlinked beside the install path and handed over here;
  // otherwise the install path is switched to it at once and the previous build removed.
  PendingBuild* keep_pending = nullptr;
};

// Unpacks `archive` under `target` (an existing, empty folder) and answers the one top folder it
// held. On an error the caller removes `target`; when writing failed, `write_error` (if given)
// receives the system's error number.
Result<std::filesystem::path> unpack_update_archive(std::string_view archive, const std::filesystem::path& target,
                                                    uint64_t max_unpacked_bytes, int* write_error = nullptr);

// Puts the top folder of `archive`, which must hold `executable_name` as an executable regular
// file and the marker, beside the install path `link` as the folder "{link name}-{version}" and
// (unless options.keep_pending is set) switches the link to it. An install path that is not an install folder, or not
// such a link, is left alone. On an error the link and every folder beside it are as they were.
Status install_update_bundle(const std::filesystem::path& link, std::string_view archive,
                             std::string_view executable_name, std::string_view version,
                             const BundleInstallOptions& options = {});

// Removes the builds and temporary folders of updates that a killed process left beside the
// install path that holds `executable`; nothing when it is not such an install path. Folders that
// another running process holds are left alone.
void remove_leftover_update_copies(const std::filesystem::path& executable);

// The name pattern of the temporary folders of updates beside `link` (the six characters of
// mkdtemp follow it).
std::string update_folder_prefix(const std::filesystem::path& link);

// Opens `folder` (a folder of an update: a build or a temporary folder) and takes its lock without
// waiting, which keeps every clean-up away from it while the descriptor stays open; -1 when the lock
// is held (errno EWOULDBLOCK) or the folder cannot be opened.
int lock_folder(const std::filesystem::path& folder);

}  // namespace km
