// Every text the companion subsystem shows.
#pragma once

#include <string>
#include <string_view>

namespace km::companion_texts {

// A state without a companion manager (never the case after setup).
inline constexpr std::string_view kNoManager = "the companion service is not running";

inline std::string no_companion(std::string_view mod_id) { return std::string(mod_id) + " has no companion"; }

// Python lookup. The Python project's download site ends both texts.
inline constexpr std::string_view kPythonSite = "python.org";
// find_python picks this text when at least one candidate answered with a version below the
// minimum. `items` is the finished list: entries made by python_too_old_item, joined with ", ".
inline std::string python_too_old(std::string_view min_python, std::string_view items) {
  return "The companion needs Python " + std::string(min_python) + " or newer; this computer has only older ones (" +
         std::string(items) + "). Get a newer one from " + std::string(kPythonSite) + ".";
}
// find_python answers this when no candidate gave a version, which covers both an empty candidate
// list and candidates whose probe failed, ran out of time or printed nothing.
inline std::string python_missing(std::string_view min_python) {
  return "Python " + std::string(min_python) + " or newer is not installed, so the companion cannot run. Get it from " +
         std::string(kPythonSite) + ", then come back.";
}
// The command is its words joined by spaces, and the version is the first line the probe printed:
// "/usr/bin/python3" printing "3.8.10" becomes "/usr/bin/python3 is 3.8.10".
inline std::string python_too_old_item(std::string_view command, std::string_view version) {
  return std::string(command) + " is " + std::string(version);
}

// Local page client.
inline std::string not_local_page(std::string_view url) { return std::string(url) + " is not a local companion page."; }
// probe_companion_page looks for either marker in the reply, with exact case. At least one must
// stay in what the companion's page sends, or a running companion is taken for another program.
inline constexpr std::string_view kMarkerCompanion = "Quorral Companion";
inline constexpr std::string_view kMarkerKelvors = "Kelvor's Quorral companion";
inline constexpr std::string_view kBrainOff = "off";
inline constexpr std::string_view kAnotherProgram = "another program";
// Why a brain status could not be read (never shown: an unreadable status is the default brain).
inline constexpr std::string_view kBrainNotText = "expected a string";
inline constexpr std::string_view kBrainNotOptionalText = "expected a string or null";
// The bounds are those of the uint8_t that holds the progress: 256, -1 and 1.5 are all refused
// with this text.
inline constexpr std::string_view kBrainBadProgress = "expected an integer from 0 to 255 or null";
inline constexpr std::string_view kBrainNotBoolean = "expected true or false";
inline constexpr std::string_view kBrainNotObject = "expected a brain status object";
inline std::string brain_too_long(size_t length) {
  return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
}

// Launch.
inline constexpr std::string_view kStartedOutside = "The companion is already running (started outside this app).";
inline constexpr std::string_view kPortsInUse = "The companion's port and the next ones are all in use.";
inline constexpr std::string_view kNotDownloaded = "The companion is not downloaded yet.";
inline std::string could_not_start(std::string_view error) {
  return "could not start the companion: " + std::string(error);
}

// Exit reasons.
inline constexpr std::string_view kClosedByItself = "closed by itself";
// Exit reasons start in lower case and have no full stop because the watchdog notes put them in
// brackets inside a sentence.
inline std::string exited_with_code(int code) { return "exited with code " + std::to_string(code); }
// The suffix brings its own leading space and brackets, so an empty one leaves no stray blank.
// Signal 9 with kKilled gives "was stopped by signal 9 (killed)".
inline std::string stopped_by_signal(int signal, std::string_view suffix) {
  return "was stopped by signal " + std::to_string(signal) + std::string(suffix);
}
inline constexpr std::string_view kAborted = " (aborted)";
inline constexpr std::string_view kKilled = " (killed)";
inline constexpr std::string_view kCrashed = " (crashed)";
inline constexpr std::string_view kToldToQuit = " (told to quit)";
inline constexpr std::string_view kEnded = "ended";
// watch_one stores this as the reason of the last exit when a relaunch fails, while the note for
// the same failure is restart_failed.
inline std::string could_not_start_again(std::string_view error) {
  return "could not start again: " + std::string(error);
}

// Stop.
inline constexpr std::string_view kNotOurs =
    "This app did not start the companion, so it will not stop it. Close it where it was started.";

// Watchdog notes.
inline constexpr std::string_view kItEnded = "it ended";
inline constexpr std::string_view kClosedNote = "The companion closed by itself.";
// `seconds` is the delay picked from restart_delays. The relaunch happens in the first watchdog
// round at or after that time, so it can come later than the text says.
inline std::string restarting_in(std::string_view reason, long long seconds) {
  return "The companion stopped unexpectedly (" + std::string(reason) + "). Restarting it in " +
         std::to_string(seconds) + " seconds.";
}
// `limit` is timings.stop_limit. "Ten minutes" is fixed wording while the window itself is
// timings.stop_window, so a change of the window must be carried into this text and into
// restarted.
inline std::string left_stopped(std::string_view reason, size_t limit) {
  return "The companion stopped unexpectedly (" + std::string(reason) + ") " + std::to_string(limit) +
         " times in ten minutes, so it was left stopped. Its last lines are below.";
}
// `stops` counts the stop being told of as well as the earlier ones in the window. One stop adds
// nothing, since the sentence already tells it; three add " (3 times in the last ten minutes)".
inline std::string restarted(std::string_view reason, size_t stops) {
  std::string times;
  if (stops >= 2) times = " (" + std::to_string(stops) + " times in the last ten minutes)";
  return "The companion stopped unexpectedly (" + std::string(reason) + ") and was restarted" + times + ".";
}
inline std::string restart_failed(std::string_view error) {
  return "The companion stopped unexpectedly and could not be started again: " + std::string(error);
}

// Install and update.
inline std::string download_has_no(std::string_view exe) { return "the companion download has no " + std::string(exe); }
inline std::string files_in_use(std::string_view error) {
  return "its files are still in use (" + std::string(error) +
         "). If the companion is running outside this app, close it and try again.";
}
inline std::string updated_but_not_started(std::string_view start_error) {
  return "it was updated but did not start again: " + std::string(start_error);
}
// Both errors are kept, the install error first, since either alone would hide half of what
// happened: the failed install or the companion being down.
inline std::string install_failed_and_not_started(std::string_view install_error, std::string_view start_error) {
  return std::string(install_error) + "; and it did not start again: " + std::string(start_error);
}
inline std::string insecure_download(std::string_view url) {
  return "The companion download address " + std::string(url) + " is not a secure (https) address.";
}
inline constexpr std::string_view kInstallCancelled = "the companion install was cancelled";

// The companion commands: the start wait.
inline std::string stopped_right_after_starting(std::string_view reason) {
  return "The companion stopped right after starting (" + std::string(reason) +
         "). Its last lines are shown under the mod.";
}

// The brain switch. {status} is the code and its reason phrase ("404 Not Found").
inline std::string did_not_answer(std::string_view error) {
  return "The companion did not answer: " + std::string(error);
}
inline std::string could_not_change_brain(std::string_view status) {
  return "The companion could not change Kelvor's brain setting (HTTP " + std::string(status) + ").";
}
inline std::string invalid_brain_reply(std::string_view error) {
  return "The companion returned an invalid status: " + std::string(error);
}
inline constexpr std::string_view kNoBrainStatus = "The companion returned no brain status.";
// A state without an HTTP client (never the case after setup).
inline constexpr std::string_view kNoHttpClient = "the HTTP client is not running";

// The page window.
inline constexpr std::string_view kNoWindowShell = "there is no window to open the companion page in";

}  // namespace km::companion_texts
