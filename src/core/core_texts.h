// Every text the start-up, crash capture and command layers, the JSON record reader and the
// download check show or write. The HTTP client's are in core/http_texts.h.
#pragma once

#include <string>
#include <string_view>

namespace km::texts {

// The data folder cannot be resolved.
inline constexpr std::string_view kNoHomeFolder =
    "could not find your home folder: HOME is not set and the user database has no home folder for this user";

// The command line: "--version", "--help", and an option the program does not know (the usage
// follows it on the standard error).
inline std::string version_line(std::string_view version) { return "Kelvor's Mods " + std::string(version); }
inline constexpr std::string_view kUsage =
    "Usage: kelvors-mods [--version | --help]\n"
    "       kelvors-mods --selftest [report] [catalog address]\n"
    "\n"
    "Without options it opens the Kelvor's Mods window, which needs a graphical desktop session.\n"
    "\n"
    "  --selftest [report] [catalog address]\n"
    "                 check, without a window, that the catalog, a download, an install and the\n"
    "                 companion work, in a throw-away game folder; the report is written to the\n"
    "                 file report (default: kelvors-mods-selftest.txt in this folder), and the\n"
    "                 status is 0 when every step passed and the report was written, 1\n"
    "                 otherwise; the catalog address replaces the built-in one\n"
    "  -V, --version  print the version and end\n"
    "  -h, --help     print this text and end\n"
    "\n"
    "Environment:\n"
    "  KELVORS_MODS_CATALOG       the catalog address, in place of the settings' (not for --selftest)\n"
    "  KELVORS_MODS_BUG_API       the bug service address, in place of the settings'\n"
    "  KELVORS_MODS_PYTHON        the first Python to try for a companion\n"
    "  KELVORS_MODS_TEST_REPORTS  1: problem and crash reports are sent marked as tests\n"
    "  XDG_CONFIG_HOME            the settings are in its com.kelvorsmods.app (default ~/.config)\n"
    "  XDG_DATA_HOME              the rest is in its com.kelvorsmods.app (default ~/.local/share)\n"
    "                             (neither is used by a home that keeps the folder of an earlier build,\n"
    "                             ~/Library/Application Support/com.kelvorsmods.app)\n";
// After the usage: the folders this home uses.
inline std::string usage_folders(std::string_view settings_dir, std::string_view data_dir) {
  if (settings_dir == data_dir)
    return "\nThis home keeps the settings and everything else in the folder of an earlier build:\n  " +
           std::string(data_dir) + "\n";
  return "\nIn this home:\n  settings.json is in  " + std::string(settings_dir) + "\n  everything else in   " +
         std::string(data_dir) + "\n";
}
inline std::string usage_no_folders(std::string_view error) {
  return "\nIn this home: no folders (" + std::string(error) + ")\n";
}
inline std::string unknown_option(std::string_view option) {
  return "kelvors-mods: unknown option " + std::string(option);
}

// The crash record and the run marker.
inline constexpr std::string_view kProductName = "Kelvor's Mods";
inline constexpr std::string_view kUnknownPanic = "unknown panic";
// Said on standard error when a crash's record could not be written whole (a full disk): the
// record that was there, if any, stays.
inline constexpr std::string_view kCrashNotRecorded = "Kelvor's Mods: the crash could not be recorded: ";
inline std::string unclean_exit_sentence(std::string_view marker) {
  return "The app did not close normally last time (run marker: " + std::string(marker) + ").";
}
inline std::string fatal_signal_message(std::string_view signal_name) {
  return "fatal signal " + std::string(signal_name);
}

// One window program per player. A start that finds it running but cannot have it bring its window
// forward (no session bus, or it does not answer) says this on the standard error and ends with
// status 0.
inline constexpr std::string_view kAlreadyRunning = "Kelvor's Mods is already running, and its window is open.";
// A start that finds the lock held by a copy that is ending, which has not ended within the wait.
inline std::string still_ending(long long seconds) {
  return "Kelvor's Mods is still closing its last window (it did not end within " + std::to_string(seconds) +
         " seconds). Start it again in a moment.";
}
// No home folder: the start ends with this headline and kNoHomeFolder.
inline constexpr std::string_view kNoHomeHeadline = "Kelvor's Mods can't start: it can't find your home folder.";
// The lock file cannot be locked although the folder works (a file system without locks): the start
// goes on, noted on the standard error and in the diagnostics.
inline std::string instance_lock_failed(std::string_view path, std::string_view error) {
  return "could not lock " + std::string(path) + ": " + std::string(error) +
         "; another copy of the app could start beside this one";
}

// A folder of the app's own that it cannot write (core/app_folder_check.h). The start ends with a
// headline and one paragraph per folder: the folder, what is wrong, and the command that mends it.
inline std::string folder_problem_headline(std::string_view folders) {
  return "Kelvor's Mods can't start: it can't write to " + std::string(folders) + ".";
}
inline constexpr std::string_view kDataFolderWords = "its data folder";
inline constexpr std::string_view kSettingsFolderWords = "its settings folder";
inline constexpr std::string_view kBothFoldersWords = "its data and settings folders";
inline constexpr std::string_view kOneFolderWords = "its folder";
// The subject of a paragraph: the folder with its role.
inline std::string data_folder_subject(std::string_view folder) { return "The data folder " + std::string(folder); }
inline std::string settings_folder_subject(std::string_view folder) {
  return "The settings folder " + std::string(folder);
}
inline std::string one_folder_subject(std::string_view folder) { return "The app's folder " + std::string(folder); }
// Where the fault is: the folder itself, an entry in it, or the folder it would be made in.
inline std::string fault_in_folder(std::string_view subject, std::string_view fault) {
  return std::string(subject) + " " + std::string(fault) + ".";
}
inline std::string fault_inside_folder(std::string_view subject, std::string_view entry, std::string_view fault) {
  return std::string(subject) + " holds " + std::string(entry) + ", which " + std::string(fault) + ".";
}
inline std::string fault_in_parent(std::string_view subject, std::string_view parent, std::string_view fault) {
  return std::string(subject) + " does not exist yet and cannot be made: " + std::string(parent) + " " +
         std::string(fault) + ".";
}
inline std::string fault_not_yours(std::string_view owner, std::string_view user) {
  return "belongs to " + std::string(owner) + ", not to you (" + std::string(user) + ")";
}
inline constexpr std::string_view kFaultMountedReadOnly = "is on a file system mounted read-only";
inline std::string fault_not_writable(std::string_view mode) {
  return "is read-only for you (mode " + std::string(mode) + ")";
}
inline constexpr std::string_view kFaultNotAFolder = "is a file, not a folder";
inline std::string fault_lock_not_a_file(std::string_view what) { return "is " + std::string(what) + ", not a file"; }
inline constexpr std::string_view kLockIsALink = "a link";
inline constexpr std::string_view kLockIsAFolder = "a folder";
inline constexpr std::string_view kLockIsSpecial = "a special file";
inline std::string fault_unreadable(std::string_view error) {
  return "cannot be looked at (" + std::string(error) + ")";
}
// How to mend it; {command} is given on a line of its own, indented, ready to be copied.
inline constexpr std::string_view kRootLeftIt = " A command run with sudo leaves files so.";
inline std::string mend_not_yours(std::string_view command) {
  return " To give them back to you, run this in a terminal:\n  " + std::string(command);
}
inline std::string chown_command(std::string_view user, std::string_view quoted_path) {
  return "sudo chown -R " + std::string(user) + ": " + std::string(quoted_path);
}
inline std::string mend_mounted_read_only(std::string_view or_other_home) {
  return " Mount it with write access" + std::string(or_other_home) + ".";
}
inline constexpr std::string_view kMendOrDataHome = ", or set XDG_DATA_HOME to a folder you can write";
inline constexpr std::string_view kMendOrConfigHome = ", or set XDG_CONFIG_HOME to a folder you can write";
inline std::string mend_not_writable(std::string_view command) {
  return " To make it writable, run this in a terminal:\n  " + std::string(command);
}
inline std::string chmod_command(std::string_view quoted_path) { return "chmod -R u+rwX " + std::string(quoted_path); }
inline constexpr std::string_view kMendNotAFolder = " Move the file away or rename it.";
inline std::string mend_lock_not_a_file(std::string_view command) {
  return " Remove it (the app makes it again as a file) by running this in a terminal:\n  " + std::string(command);
}
inline std::string remove_command(std::string_view quoted_path) { return "rm -r " + std::string(quoted_path); }
inline constexpr std::string_view kThenStartAgain = "Then start Kelvor's Mods again.";
inline constexpr std::string_view kThenTryAgain = "Then try again.";

// A settings.json that cannot be read is kept beside the fresh one (noted on the standard error).
inline std::string settings_unreadable_kept(std::string_view problem, std::string_view kept_name) {
  return "settings.json could not be read (" + std::string(problem) + "); it is kept as " + std::string(kept_name) +
         " and every setting starts from its default";
}
inline std::string settings_unreadable_not_kept(std::string_view problem, std::string_view rename_error) {
  return "settings.json could not be read (" + std::string(problem) + ") and could not be set aside (" +
         std::string(rename_error) + "); every setting starts from its default";
}

// Start-up failures (each ends the start through fatal()).
inline std::string app_build_failed(std::string_view error) {
  return "error while building Kelvor's Mods: " + std::string(error);
}
inline std::string setup_failed(std::string_view error) { return "setup failed: " + std::string(error); }
inline constexpr std::string_view kNoAppStateStored = "the application state was used before setup stored it";
inline constexpr std::string_view kNoExecutor = "a task command was dispatched before setup made the executor";
inline std::string thread_start_failed(std::string_view what, std::string_view error) {
  return "unable to start the " + std::string(what) + " thread: " + std::string(error);
}

// A child process asked for once the application has begun to end every child it started.
inline constexpr std::string_view kNoChildWhileQuitting = "the application is quitting: no new process is started";

// The command layer. The shell answers a name that is not a command with shell_not_found_text.
inline std::string shell_not_found_text(std::string_view name) { return "command " + std::string(name) + " not found"; }
inline std::string missing_argument_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
inline std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace km::texts

namespace km {
using texts::shell_not_found_text;
}  // namespace km

namespace km::texts {
// What the default panic handling prints to the standard error.
inline std::string panic_report(std::string_view location, std::string_view message) {
  return "Kelvor's Mods panicked at " + std::string(location) + ":\n" + std::string(message) + "\n";
}

// The JSON record reader (core/json_read.h).
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kEndOfInput = "EOF while parsing a value";

// The download check.
inline std::string checksum_mismatch(std::string_view expected, std::string_view actual) {
  return "The download did not match its checksum (expected " + std::string(expected) + ", got " + std::string(actual) +
         "). Nothing was changed.";
}

}  // namespace km::texts
