// Whether the application can work in its own folders. Looked at at every start before anything is
// written there, and again when a command's write fails for want of permission or on a read-only
// file system, so that the player is told which folder is wrong, what is wrong with it and how to
// mend it, instead of a bare system error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/data_dir.h"

namespace km {

// Which of the application's folders a problem is in. `Both`: a home that keeps the one folder of
// an earlier build holds the settings and everything else in it.
enum class AppFolderRole { Data, Settings, Both };

enum class FolderFault {
  NotYours,         // `path` belongs to another user (`owner`), who does not let this one write there
  MountedReadOnly,  // `path` is on a file system mounted read-only
  NotWritable,      // `path` is this user's, but its permissions (`detail`, the mode) forbid writing
  NotAFolder,       // `path` is a file where a folder is needed
  LockNotAFile,     // `path`, the data folder's instance.lock, is `detail` ("a link", "a folder")
  Unreadable,       // `path` cannot be looked at; `detail` is the system's error
};

// Where the problem lies, as seen from the application's folder.
enum class FolderProblemPlace {
  Itself,  // `path` is the folder
  Inside,  // `path` is an entry in it
  Parent,  // the folder does not exist yet, and `path` is the existing folder it would be made in
};

struct FolderProblem {
  AppFolderRole role = AppFolderRole::Data;
  std::filesystem::path folder;  // the application's folder
  std::filesystem::path path;    // what is wrong (see FolderProblemPlace)
  FolderProblemPlace place = FolderProblemPlace::Itself;
  FolderFault fault = FolderFault::Unreadable;
  std::string owner;
  std::string detail;
  bool operator==(const FolderProblem&) const = default;
};

// At most one problem per folder, the data folder's first; none when the application can create
// and replace what it keeps in both. Changes nothing. An entry in a folder counts when it belongs to
// another user and this one may not write it (what a run with sudo leaves behind); links are not
// followed.
std::vector<FolderProblem> find_app_folder_problems(const AppFolders& folders);

// The name of the user this process runs as, as a command such as chown takes it (the number when
// the user database has no name for it).
std::string current_user_name();

// The start that ends on `problems` (not empty): a one-line headline, and what is wrong with each
// folder and how to mend it. Shown in the message window, and written to the standard error.
struct FolderProblemMessage {
  std::string headline;
  std::string details;
};
FolderProblemMessage folder_problem_message(const std::vector<FolderProblem>& problems, const std::string& user);

// The error a command answers when its write failed in one of the application's folders.
std::string folder_problem_command_error(const std::vector<FolderProblem>& problems, const std::string& user);

}  // namespace km
