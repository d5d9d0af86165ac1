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
    "                 status is 0 when every step passed, 1 otherwise; the catalog address\n"
    "                 replaces the built-in one\n"
    "  --version      print the version and end\n"
    "  --help         print this text and end\n"
    "\n"
    "Environment:\n"
    "  KELVORS_MODS_CATALOG       the catalog address, in place of the settings' (not for --selftest)\n"
    "  KELVORS_MODS_BUG_API       the bug service address, in place of the settings'\n"
    "  KELVORS_MODS_PYTHON        the first Python to try for a companion\n"
    "  KELVORS_MODS_TEST_REPORTS  1: problem and crash reports are sent marked as tests\n"
    "  XDG_CONFIG_HOME            the settings are in its com.kelvorsmods.app (default ~/.config)\n"
    "  XDG_DATA_HOME              the rest is in its com.kelvorsmods.app (default ~/.local/share)\n";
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

// One window program per data folder. A second start that cannot reach the running copy to bring
// its window forward (no session bus) says this on the standard error and ends with status 0.
inline constexpr std::string_view kAlreadyRunning = "Kelvor's Mods is already running, and its window is open.";
// The lock file cannot be opened or locked: the start goes on, noted on the standard error.
inline std::string instance_lock_failed(std::string_view path, std::string_view error) {
  return "could not lock " + std::string(path) + ": " + std::string(error) +
         "; another copy of the app could start beside this one";
}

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
