// Every text the reports show or send: the bug queue's problem lines and errors, the bug service
// client, the sending of queued reports, the crash report, the report targets and the problem
// report.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"

namespace km::reports_texts {

// The AddOns folder of the settings has no flavor folder above it.
inline constexpr std::string_view kNoGameFolder = "no game folder";

// The game-running check's task failed: the blocking pool could not take it or it ended without
// an answer.
inline constexpr std::string_view kGameCheckEnded = "The game check stopped before it finished. Try it again.";

inline std::string unsafe_bug_file(std::string_view file) {
  return "the catalog names an unsafe bug file " + std::string(file);
}

// One queue problem: a file that could not be read or understood, and why.
inline std::string file_problem(std::string_view path, std::string_view message) {
  return std::string(path) + ": " + std::string(message);
}

// The bug service client.
inline constexpr std::string_view kClientHeader = "X-Kelvors-Client: mods-app";
inline std::string unreachable(std::string_view error) {
  return "could not reach the bug service (" + std::string(error) + ")";
}
inline std::string busy(long status) {
  return "the bug service is busy (HTTP " + status_text(status) + "); it stays queued";
}
inline std::string refused(long status) { return "refused (HTTP " + status_text(status) + ")"; }

// The outcome line of a report the service accepted.
inline constexpr std::string_view kStoredUntilTrackerReady = "stored until the tracker is set up";
inline constexpr std::string_view kReceived = "received";
inline constexpr std::string_view kDryRunPrefix = "dry_run";
inline std::string issue(std::string_view number) { return "issue " + std::string(number); }

// Sending queued reports.
inline constexpr std::string_view kCloseTheGameFirst =
    "Close the game first: it rewrites its saved files when it quits.";
inline std::string send_error_line(std::string_view mod_name, std::string_view failure) {
  return std::string(mod_name) + ": " + std::string(failure);
}

// Reports built here.
inline constexpr std::string_view kCouldNotBuild = "could not build the report";
inline constexpr std::string_view kTestPrefix = "test-";
inline constexpr std::string_view kSource = "launcher";

// The crash report.
inline constexpr std::string_view kNoCrash = "There is no crash to report.";
inline constexpr std::string_view kClosedUnexpectedly = "Kelvor's Mods closed unexpectedly.";
inline constexpr std::string_view kNoCrashDetails = " (no crash details were saved)";
inline constexpr std::string_view kCrashIdName = "app-crash-";
inline constexpr std::string_view kCrashCategory = "crash";

// The problem report.
inline constexpr std::string_view kSayWhatWentWrong = "Say what went wrong first.";
inline std::string not_in_catalog(std::string_view target) { return std::string(target) + " is not in the catalog"; }
inline constexpr std::string_view kGameRunningNote =
    "The game is running, so its error log was not read. Close the game and send again to include it.";
inline std::string screenshot_unreadable(std::string_view error) {
  return "Could not read the screenshot: " + std::string(error);
}
inline constexpr std::string_view kScreenshotType = "The screenshot must be a PNG or JPEG image.";
inline constexpr std::string_view kScreenshotTooLarge = "A screenshot can be at most 5 MB.";
// The operating system's words for a screenshot path the user never handed to the application,
// and for one that is not a regular file.
inline constexpr std::string_view kScreenshotNotOffered = "the file was not picked or dropped in this window";
inline constexpr std::string_view kScreenshotNotAFile = "not a regular file";
inline constexpr std::string_view kProblemCategory = "other";
inline constexpr std::string_view kAppTarget = "app";
inline constexpr std::string_view kUnsureTarget = "unsure";
inline constexpr std::string_view kLauncherIdSuffix = "-launcher";

// The operating system's name when the system does not describe itself.
inline constexpr std::string_view kUnknownLinux = "Linux";

}  // namespace km::reports_texts
