// Every text the updates subsystem shows: the application's own update (the check, the manifest
// reader, the version parser, the signature check, the download and the install), the release notes
// and the update alerts.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace km::updates_texts {

// The check.
inline constexpr std::string_view kEndpointNotHttps =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidReleaseJson = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kRelativeUrl = "relative URL without a base";
inline std::string invalid_url(std::string_view detail) { return "invalid URL: " + std::string(detail); }
// {keys}: the tried keys as a JSON list, ["a", "b"].
inline std::string no_fallback_platform(std::string_view keys) {
  return "None of the fallback platforms `" + std::string(keys) + "` were found in the response `platforms` object";
}

// The manifest.
inline std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
inline std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
inline std::string not_a_string(std::string_view key) {
  return "invalid type for `" + std::string(key) + "`: expected a string";
}
inline constexpr std::string_view kManifestNotObject = "invalid type: expected the update manifest to be a JSON object";
inline constexpr std::string_view kPlatformsNotObject = "invalid type for `platforms`: expected an object";
inline std::string platform_entry_not_object(std::string_view key) {
  return "invalid type for platform `" + std::string(key) + "`: expected an object";
}
inline std::string invalid_value(std::string_view key, std::string_view error) {
  return "invalid value for `" + std::string(key) + "`: " + std::string(error);
}
inline constexpr std::string_view kUrlNotSet = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSet = "the `signature` field was not set on the updater response";
// RFC 3339 date-times.
inline constexpr std::string_view kDateTooShort = "premature end of input";
inline constexpr std::string_view kDateInvalidChars = "input contains invalid characters";
inline constexpr std::string_view kDateOutOfRange = "input is out of range";

// Semantic versions.
inline constexpr std::string_view kMajor = "major version number";
inline constexpr std::string_view kMinor = "minor version number";
inline constexpr std::string_view kPatch = "patch version number";
inline constexpr std::string_view kPreRelease = "pre-release identifier";
inline constexpr std::string_view kBuildMetadata = "build metadata";
inline constexpr std::string_view kSemverEmpty = "empty string, expected a semver version";
inline std::string semver_unexpected_end(std::string_view part) {
  return "unexpected end of input while parsing " + std::string(part);
}
inline std::string quoted_char(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return "'\\x" + lower_hex(std::string_view(&c, 1)) + "'";
  }
  return std::string("'") + c + "'";
}
inline std::string semver_unexpected_char(char c, std::string_view part) {
  return "unexpected character " + quoted_char(c) + " while parsing " + std::string(part);
}
inline std::string semver_unexpected_char_after(char c, std::string_view part) {
  return "unexpected character " + quoted_char(c) + " after " + std::string(part);
}
inline std::string semver_leading_zero(std::string_view part) { return "invalid leading zero in " + std::string(part); }
inline std::string semver_number_too_large(std::string_view part) {
  return "value of " + std::string(part) + " exceeds u64::MAX";
}
inline std::string semver_empty_identifier(std::string_view part) {
  return "empty identifier segment in " + std::string(part);
}

// The install.
inline constexpr std::string_view kNoNewerVersion = "There is no newer version right now.";
inline std::string install_failed(std::string_view error) {
  return "The update could not be installed: " + std::string(error);
}
inline std::string download_status(std::string_view status) {
  return "Download request failed with status: " + std::string(status);
}
inline constexpr std::string_view kNoInstalledApp = "the installed app could not be located";
inline std::string move_into_place_failed(std::string_view reason) {
  return "Failed to move the new app into place: " + std::string(reason);
}
// {folder}: the folder that holds the running program; {marker}: the install folder's marker file.
inline std::string not_an_install_folder(std::string_view folder, std::string_view marker) {
  return "the program is not in an install folder of its own (" + std::string(folder) + " holds no " +
         std::string(marker) + "); it would have to be in the folder the install step makes, " +
         "<prefix>/lib/kelvors-mods/ (cmake --install <build folder> --prefix <prefix>)";
}
// {link}: the install path, when it is a folder (as an earlier install step made it) or a link of
// another kind than the one the install step makes.
inline std::string not_a_linked_install(std::string_view link) {
  return "the install path " + std::string(link) + " is not the link to a versioned folder beside it that the " +
         "install step makes; install the program once more (cmake --install <build folder> --prefix <prefix>)";
}
inline std::string not_a_build_name(std::string_view version) {
  return "the version " + std::string(version) + " cannot name a folder";
}
inline std::string archive_unreadable(std::string_view reason) {
  return "the update archive could not be read: " + std::string(reason);
}
inline std::string archive_unsafe_entry(std::string_view name) {
  return "the update archive holds an entry that is not allowed: " + std::string(name);
}
inline std::string archive_write_failed(std::string_view name, std::string_view reason) {
  return "could not unpack " + std::string(name) + ": " + std::string(reason);
}
// Why the new build could not be put beside the install path, each with what to do.
inline constexpr std::string_view kAnotherCopyUpdating =
    "another copy of Kelvor's Mods is installing an update at the same time; let it finish, then start the "
    "program again.";
// The install path leads to the offered version already: another copy installed it since this one started.
inline std::string already_installed_by_another_copy(std::string_view version) {
  return "another copy of Kelvor's Mods has installed " + std::string(version) +
         " already; close this copy and start the program again to use it.";
}
inline std::string folder_not_writable(std::string_view folder, std::string_view reason) {
  return "the folder " + std::string(folder) + " cannot be written (" + std::string(reason) +
         "); update the program as the user who installed it, or install it once more into a folder you can write.";
}
inline std::string disk_full(std::string_view folder) {
  return "the disk that holds " + std::string(folder) + " is full; free some space on it and try the update again.";
}
// An update asked for while another build is on trial (it has not proven itself yet): the previous
// build stays beside it until then, and a third build waits.
inline std::string build_still_on_trial(std::string_view tried, std::string_view offered) {
  return std::string(tried) + " is still being tried on this computer; the update to " + std::string(offered) +
         " can start once " + std::string(tried) +
         " has proven itself: keep it open for at least 20 s, close it, and start it again.";
}
inline std::string folder_in_the_way(std::string_view folder) {
  return std::string(folder) +
         " is already there and is not a build an update left; move it away and try the "
         "update again.";
}
inline constexpr std::string_view kArchiveNotOneFolder = "the update archive must hold exactly one folder at its top";
inline std::string archive_without_app(std::string_view executable) {
  return "the update archive holds no " + std::string(executable) + " program in its folder";
}
inline std::string archive_app_not_executable(std::string_view executable) {
  return "the update archive's " + std::string(executable) + " is not an executable file";
}
inline std::string archive_without_marker(std::string_view marker) {
  return "the update archive holds no " + std::string(marker) + " in its folder";
}
inline std::string archive_too_large(uint64_t limit) {
  return "the update archive unpacks to more than " + std::to_string(limit) + " bytes";
}

// The relaunch after an update, when the new build cannot be started. The install path has led to
// the previous build all along, so that build starts, and the update check offers the update again.
inline std::string new_build_not_started(std::string_view error) {
  return "The new build could not be started (" + std::string(error) +
         "). The previous build is started in its place, and the update will be offered again.";
}
// Why a new build that the kernel did start counts as not started.
inline constexpr std::string_view kNewBuildEnded = "it ended before its page had loaded";
inline std::string new_build_silent(long long seconds) {
  return "its page had not loaded within " + std::to_string(seconds) + " s";
}
inline std::string new_build_window_not_shown(long long seconds) {
  return "its window was not shown within " + std::to_string(seconds) + " s";
}
// The dispatcher itself failed a command of its page: a name it does not know, or arguments it does
// not take.
inline constexpr std::string_view kPageCommandFailed = "a command its page sent could not be run";
inline std::string new_build_ended_on_trial(long long seconds) {
  return "it ended within " + std::to_string(seconds) + " s of showing its page";
}
// After its trial, before it had ended a session cleanly ({seconds} since it said its page was up).
inline constexpr std::string_view kEndedLaterBefore = "it ended unexpectedly ";
inline constexpr std::string_view kEndedLaterAfter = " s after it had started";
inline std::string new_build_ended_later(long long seconds) {
  return std::string(kEndedLaterBefore) + std::to_string(seconds) + std::string(kEndedLaterAfter);
}
// Found by its next start: its last start did not end with a clean quit, and nothing saw when it ended.
inline constexpr std::string_view kLastRunEndedUnexpectedly = "it ended unexpectedly the last time it ran";
// A build on trial that did not prove itself, once its window is gone (or at its next start): the
// install path leads to the previous build again, and the new build is removed.
inline std::string new_build_rolled_back(std::string_view reason) {
  return "The new build did not prove itself (" + std::string(reason) +
         "). The previous build is back in its place, and the update will be offered again.";
}
// A new build whose window the player closed before its page was up: not a failure, and nothing is
// started in its place.
inline constexpr std::string_view kClosedBeforeUp = "its window was closed before its page had loaded";
// What the page shows in the update's place after such a try.
inline std::string update_try_failed(std::string_view version, std::string_view previous) {
  return "The update to " + std::string(version) + " could not start on this computer; " + std::string(previous) +
         " is running again.";
}
inline std::string update_try_closed(std::string_view version, std::string_view previous) {
  return "The update to " + std::string(version) + " was closed before it had started; " + std::string(previous) +
         " is still installed.";
}
inline constexpr std::string_view kPreviousBuildNotStarted = "The previous build could not be started: ";
// The new build started, but the install path could not be switched to it.
inline constexpr std::string_view kLinkNotSwitched =
    "The new build started, but the install path could not be switched to it; the previous build stays in "
    "place, and the update will be offered again: ";
// The new build started, but the previous build's link could not be made: the install path is
// switched only once the new build has proven itself.
inline constexpr std::string_view kPreviousNotKept =
    "The new build started, but the link to the previous build could not be made beside the install path; the "
    "install path stays on the previous build until the new one has proven itself: ";
// A roll-back whose one rename failed.
inline constexpr std::string_view kLinkNotLedBack =
    "The install path could not be led back to the previous build; the previous build is started from its own "
    "folder: ";
// A start of a build on trial whose watcher could not be started: the build runs, and its next
// start reads how this one ended from the run marker.
inline constexpr std::string_view kTrialNotWatched =
    "The build on trial runs without its watcher; its next start judges how this one ended: ";
// The same after a build on trial ended, when nothing is started in its place.
inline constexpr std::string_view kLinkNotLedBackYet =
    "The install path could not be led back to the previous build; the next start goes back to it: ";
// The record of what became of a try (update-try.txt) is written whole or not at all.
inline constexpr std::string_view kTryRecordNotWritten = "The record of the update's try could not be written: ";

// whats_new
inline constexpr std::string_view kNoReleaseToCompare = "There is no release to compare with.";
inline constexpr std::string_view kReleaseHasNoHistory = "This release has no history.";

// update_alerts: one desktop notification per freshly announced version.
inline std::string update_ready_title(std::string_view mod_name, std::string_view version) {
  return std::string(mod_name) + " " + std::string(version) + " is ready";
}
inline constexpr std::string_view kUpdateReadyBody = "Open Kelvor's Mods to update.";
// The same, posted while the window is open and in front.
inline constexpr std::string_view kUpdateReadyBodyWindowInFront = "Press Update on its card to install it.";

}  // namespace km::updates_texts

// The minisign signature check.
namespace km::minisign_texts {
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline std::string invalid_base64_symbol(unsigned char symbol, size_t offset) {
  return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
}
inline constexpr std::string_view kInvalidBase64Length = "Invalid input length.";
inline constexpr std::string_view kInvalidBase64Padding = "Invalid padding.";
}  // namespace km::minisign_texts
