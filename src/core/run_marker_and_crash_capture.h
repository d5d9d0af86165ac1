// How the previous run ended: the run marker (written at start, removed at a clean exit) and the
// crash record last-crash.txt (written when a fatal error ends the process), and the fatal-error
// capture itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace km {

inline constexpr std::string_view kRunMarkerFile = "running.marker";
inline constexpr std::string_view kLastCrashFile = "last-crash.txt";
// The run marker of an unclean exit whose crash offer was not answered yet: the clean exit of the
// next run removes the marker, and the offer must still come back at the start after it.
inline constexpr std::string_view kUnansweredUncleanExitFile = "unclean-exit.txt";

// "{version} pid {pid}", no line break.
std::string run_marker_text(std::string_view version, uint64_t pid);
// Creates the data folder and writes running.marker for this process; errors are ignored.
void write_run_marker(const std::filesystem::path& data_dir, std::string_view version);
// Deletes running.marker; errors (a missing file included) are ignored.
void remove_run_marker(const std::filesystem::path& data_dir);

// True when `marker` (a run marker's text) names a process that runs now and is this program, by
// the file name of its executable: a copy that runs beside this one, or this process itself before
// an exec. Such a marker is no unclean exit.
bool marker_names_running_copy(std::string_view marker);

// The crash check of setup: last-crash.txt (kind "panic") wins over a left-behind marker (kind
// "unclean"), which wins over the kept marker of an unanswered unclean exit (kind "unclean" too);
// a file that is missing, unreadable or not UTF-8 counts as absent, and so does a marker that names
// a running copy of this program. Changes no file.
std::optional<LastCrash> check_last_crash(const std::filesystem::path& data_dir);

// Keeps a left-behind run marker as unclean-exit.txt before this run's marker replaces it, so an
// unclean exit stays offered until the offer is answered; a marker that names a running copy of
// this program is not kept. Errors are ignored.
void keep_unclean_exit_record(const std::filesystem::path& data_dir);
// Deletes unclean-exit.txt: the offer was answered. Errors are ignored.
void remove_unclean_exit_record(const std::filesystem::path& data_dir);

// The four-line crash text, before scrubbing.
std::string crash_text(std::string_view version, std::string_view location, std::string_view message, uint64_t seconds);

// Installs the crash capture for the rest of the process: fatal(), a terminate handler for uncaught
// exceptions and handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (on an alternate stack).
// Each records once in `crash_dir`, runs the handling installed before it, and aborts.
void install_crash_capture(const std::filesystem::path& crash_dir, std::string_view version);
// Gives the calling thread its own alternate signal stack, so a stack overflow on it is still
// recorded. Every thread started through core/side_thread.h calls it first.
void install_thread_crash_stack();

// Writes last-crash.txt (scrubbed) for a fatal error, once per process, whole or not at all (a
// write that fails leaves the record that was there). False when the capture is
// not installed or a crash was already recorded.
bool record_panic(std::string_view message, std::string_view location);

// Ends the process for an impossible state: records the crash with the caller's file and line,
// prints the panic to the standard error, and aborts. No unwinding, no exit handling.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace km
