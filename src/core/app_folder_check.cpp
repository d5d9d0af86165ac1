/*
 * Looks for whatever would stop the program from working in its data and settings folders, and
 * words each finding for the player. The search goes from a folder's own permissions down through
 * its entries and on to the lock file, and stops at the first fault. The wording joins subject,
 * fault and mend into one paragraph per problem. A FolderProblem links the two halves: the helpers
 * fill in path, place and fault, and find_app_folder_problems adds the role and folder that the
 * wording needs.
 */
#include "core/app_folder_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/core_texts.h"
#include "core/instance_lock.h"
#include "core/text.h"

namespace km {
namespace {

namespace fs = std::filesystem;

// Entries looked at in one folder at most; a folder with more is taken as it is beyond them.
constexpr size_t kEntryLimit = 200'000;
// Folders below the application's folder looked into at most (nothing the program writes is deeper).
constexpr int kDepthLimit = 32;

// Falls back to the number in decimal when the lookup fails or finds no name. sysconf may answer
// -1 for no fixed limit; the buffer then gets 16384 bytes.
std::string user_name_of(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0')
    return found->pw_name;
  return std::to_string(uid);
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100644
// becomes "0644".
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

FolderProblem problem_at(const fs::path& path, FolderProblemPlace place, FolderFault fault, std::string owner = {},
                         std::string detail = {}) {
  FolderProblem problem;
  problem.path = path;
  problem.place = place;
  problem.fault = fault;
  problem.owner = std::move(owner);
  problem.detail = std::move(detail);
  return problem;
}

// What keeps this process from creating, renaming and removing entries in the folder `dir`, by
// the kernel's own check of its write and search permission.
std::optional<FolderProblem> write_problem(const fs::path& dir, FolderProblemPlace place) {
  // AT_EACCESS tests with the effective user, the one that file operations run under; the default
  // would use the real user.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  // Saved at once, since the stat below may overwrite errno.
  const int error = errno;
  if (error == EROFS) return problem_at(dir, place, FolderFault::MountedReadOnly);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return problem_at(dir, place, FolderFault::Unreadable, {}, last_os_error_text());
  if (error == EACCES || error == EPERM) {
    // Ownership decides the advice: a folder of another user has to change hands, while one's own
    // only needs other permission bits.
    if (info.st_uid != ::geteuid()) return problem_at(dir, place, FolderFault::NotYours, user_name_of(info.st_uid));
    return problem_at(dir, place, FolderFault::NotWritable, {}, mode_text(info.st_mode));
  }
  return problem_at(dir, place, FolderFault::Unreadable, {}, os_error_text(error));
}

// The first entry below `dir` that belongs to another user and may not be written by this one
// (or a folder of this user's that cannot be read); links are not followed.
std::optional<FolderProblem> foreign_entry_below(const fs::path& dir, int depth, size_t& seen) {
  // Walks depth first and returns the first fault found. seen is shared by the whole recursion, so
  // the entry limit holds for the tree below the application's folder, not for each subfolder.
  // Each level keeps its listing open while it descends, which the depth limit bounds too.
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::nullopt;  // the folder itself was checked; it vanished meanwhile
  std::optional<FolderProblem> found;
  while (!found && seen < kEntryLimit) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++seen;
    const fs::path path = dir / name;
    struct stat info {};
    // An entry that vanished since the listing is no fault, and links are skipped before any
    // permission test because faccessat would follow them to their target.
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    const bool folder = S_ISDIR(info.st_mode);
    // Foreign ownership alone is accepted: an entry this user may write passes, and a folder is
    // then searched like the others.
    if (info.st_uid != ::geteuid()) {
      const int wanted = folder ? (W_OK | X_OK) : W_OK;
      if (::faccessat(AT_FDCWD, path.c_str(), wanted, AT_EACCESS) != 0) {
        found = problem_at(path, FolderProblemPlace::Inside, FolderFault::NotYours, user_name_of(info.st_uid));
        break;
      }
    }
    if (!folder || depth >= kDepthLimit) continue;
    // Reading is needed as well here, to list the folder in the next step. Plain files of this
    // user never get this far, so a read-only one is not reported.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
      if (errno == EROFS) continue;  // the folder's own check says so
      found = problem_at(path, FolderProblemPlace::Inside, FolderFault::NotWritable, {}, mode_text(info.st_mode));
      break;
    }
    found = foreign_entry_below(path, depth + 1, seen);
  }
  ::closedir(listing);
  return found;
}

// lstat looks at the entry itself, so even a link to a regular file counts as a fault. A lock that
// does not exist yet is fine.
std::optional<FolderProblem> lock_file_problem(const fs::path& data_dir) {
  const fs::path lock = data_dir / kInstanceLockFile;
  struct stat info {};
  if (::lstat(lock.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  const std::string_view what = S_ISLNK(info.st_mode)   ? texts::kLockIsALink
                                : S_ISDIR(info.st_mode) ? texts::kLockIsAFolder
                                                        : texts::kLockIsSpecial;
  return problem_at(lock, FolderProblemPlace::Inside, FolderFault::LockNotAFile, {}, std::string(what));
}

// The problem of one folder of the application's, if any.
std::optional<FolderProblem> folder_problem(const fs::path& folder, bool holds_lock) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return problem_at(folder, FolderProblemPlace::Itself, FolderFault::NotAFolder);
    if (auto problem = write_problem(folder, FolderProblemPlace::Itself)) return problem;
    size_t seen = 0;
    if (auto problem = foreign_entry_below(folder, 0, seen)) return problem;
    return holds_lock ? lock_file_problem(folder) : std::nullopt;
  }
  // Not there yet (or not reachable): the nearest folder above it that exists must let it be made.
  for (fs::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
    // Climbs to the nearest existing ancestor: for /home/u/a/b with only /home/u present,
    // /home/u/a fails and /home/u is tested.
    if (::stat(above.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return problem_at(above, FolderProblemPlace::Parent, FolderFault::NotAFolder);
      return write_problem(above, FolderProblemPlace::Parent);
    }
    // The parent of the root is the root itself, so without this stop the loop might never end.
    if (above == above.parent_path()) break;
  }
  return std::nullopt;
}

std::string quoted_for_shell(const fs::path& path) {
  // Single quotes keep spaces, $ and the like literal in the shell. A quote inside closes the
  // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (const char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string subject_of(const FolderProblem& problem) {
  const std::string folder = problem.folder.string();
  switch (problem.role) {
    case AppFolderRole::Data: return texts::data_folder_subject(folder);
    case AppFolderRole::Settings: return texts::settings_folder_subject(folder);
    case AppFolderRole::Both: return texts::one_folder_subject(folder);
  }
  return folder;
}

std::string fault_words(const FolderProblem& problem, const std::string& user) {
  switch (problem.fault) {
    case FolderFault::NotYours: return texts::fault_not_yours(problem.owner, user);
    case FolderFault::MountedReadOnly: return std::string(texts::kFaultMountedReadOnly);
    case FolderFault::NotWritable: return texts::fault_not_writable(problem.detail);
    case FolderFault::NotAFolder: return std::string(texts::kFaultNotAFolder);
    case FolderFault::LockNotAFile: return texts::fault_lock_not_a_file(problem.detail);
    case FolderFault::Unreadable: return texts::fault_unreadable(problem.detail);
  }
  return {};
}

// The answer is empty for an unreadable path, and the paragraph then ends with the fault. Paths
// that go into a command are quoted first, so that spaces do not split them.
std::string mend_words(const FolderProblem& problem, const std::string& user) {
  switch (problem.fault) {
    case FolderFault::NotYours: {
      // A folder given back whole: an entry's folder with all it holds, or the folder above.
      const fs::path& target = problem.place == FolderProblemPlace::Inside ? problem.folder : problem.path;
      const std::string sudo = problem.owner == "root" ? std::string(texts::kRootLeftIt) : std::string();
      return sudo + texts::mend_not_yours(texts::chown_command(user, quoted_for_shell(target)));
    }
    case FolderFault::MountedReadOnly: {
      // The one folder of an earlier build is not moved by either variable.
      const std::string_view other_home = problem.role == AppFolderRole::Data       ? texts::kMendOrDataHome
                                          : problem.role == AppFolderRole::Settings ? texts::kMendOrConfigHome
                                                                                    : std::string_view();
      return texts::mend_mounted_read_only(other_home);
    }
    case FolderFault::NotWritable:
      return texts::mend_not_writable(texts::chmod_command(quoted_for_shell(problem.path)));
    case FolderFault::NotAFolder: return std::string(texts::kMendNotAFolder);
    case FolderFault::LockNotAFile:
      return texts::mend_lock_not_a_file(texts::remove_command(quoted_for_shell(problem.path)));
    case FolderFault::Unreadable: return {};
  }
  return {};
}

std::string paragraph(const FolderProblem& problem, const std::string& user) {
  const std::string subject = subject_of(problem);
  const std::string fault = fault_words(problem, user);
  std::string words;
  switch (problem.place) {
    case FolderProblemPlace::Itself: words = texts::fault_in_folder(subject, fault); break;
    case FolderProblemPlace::Inside: words = texts::fault_inside_folder(subject, problem.path.string(), fault); break;
    case FolderProblemPlace::Parent: words = texts::fault_in_parent(subject, problem.path.string(), fault); break;
  }
  return words + mend_words(problem, user);
}

std::string paragraphs(const std::vector<FolderProblem>& problems, const std::string& user) {
  std::string text;
  for (const FolderProblem& problem : problems) text += paragraph(problem, user) + "\n";
  return text;
}

}  // namespace

std::vector<FolderProblem> find_app_folder_problems(const AppFolders& folders) {
  std::vector<FolderProblem> problems;
  // When both paths are equal the folder is checked once, lock file included, and reported as
  // Both. The paths are compared as written, not by what they resolve to.
  const bool one_folder = folders.settings_dir == folders.data_dir;
  if (auto problem = folder_problem(folders.data_dir, true)) {
    problem->role = one_folder ? AppFolderRole::Both : AppFolderRole::Data;
    problem->folder = folders.data_dir;
    problems.push_back(std::move(*problem));
  }
  if (one_folder) return problems;
  if (auto problem = folder_problem(folders.settings_dir, false)) {
    problem->role = AppFolderRole::Settings;
    problem->folder = folders.settings_dir;
    problems.push_back(std::move(*problem));
  }
  return problems;
}

// Takes the effective user, the same one that the ownership tests compare with.
std::string current_user_name() { return user_name_of(::geteuid()); }

FolderProblemMessage folder_problem_message(const std::vector<FolderProblem>& problems, const std::string& user) {
  std::string_view folders = texts::kDataFolderWords;
  // At most one problem comes from each folder, so more than one means both folders are affected.
  // An empty list would fall back to the data folder's words.
  if (problems.size() > 1) {
    folders = texts::kBothFoldersWords;
  } else if (!problems.empty() && problems.front().role == AppFolderRole::Settings) {
    folders = texts::kSettingsFolderWords;
  } else if (!problems.empty() && problems.front().role == AppFolderRole::Both) {
    folders = texts::kOneFolderWords;
  }
  return {texts::folder_problem_headline(folders), paragraphs(problems, user) + std::string(texts::kThenStartAgain)};
}

std::string folder_problem_command_error(const std::vector<FolderProblem>& problems, const std::string& user) {
  return paragraphs(problems, user) + std::string(texts::kThenTryAgain);
}

}  // namespace km
