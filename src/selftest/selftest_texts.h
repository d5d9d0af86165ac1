// Every text the self-test writes.
#pragma once

#include <string>
#include <string_view>

namespace km::selftest_texts {

inline constexpr std::string_view kUserAgent = "KelvorsMods-selftest";
inline constexpr std::string_view kRunFolderPrefix = "kelvors-mods-selftest-";

inline constexpr std::string_view kOk = "ok   ";
inline constexpr std::string_view kFail = "FAIL ";
inline constexpr std::string_view kPass = "PASS";
inline std::string failed_steps(uint32_t count) { return "FAILED " + std::to_string(count) + " step(s)"; }

inline std::string header(std::string_view version, std::string_view os, std::string_view arch) {
  return "kelvors-mods selftest " + std::string(version) + " on " + std::string(os) + "-" + std::string(arch);
}
inline std::string game_folder_found(std::string_view path) { return "info game folder found: " + std::string(path); }
inline constexpr std::string_view kResolvePicked = "resolve the picked World of Warcraft folder";
inline std::string read_catalog(std::string_view url) { return "read the catalog " + std::string(url); }
inline std::string no_release(std::string_view id, std::string_view error) {
  return std::string(id) + ": no release to offer (" + std::string(error) + ")";
}
inline std::string install_line(std::string_view id, std::string_view channel, std::string_view version,
                                std::string_view toc) {
  return std::string(id) + ": install " + std::string(channel) + " " + std::string(version) +
         " (sha256 checked), TOC reads " + std::string(toc);
}
inline std::string seed_line(std::string_view id, size_t present, size_t total) {
  return std::string(id) + ": seed files in place (" + std::to_string(present) + " of " + std::to_string(total) + ")";
}
inline constexpr std::string_view kSeedMissing = ", missing ";
inline std::string companion_unpacked(std::string_view id, std::string_view version, bool standalone) {
  return std::string(id) + ": companion " + std::string(version) + " unpacked (" +
         (standalone ? "standalone build" : "Python") + ")";
}
inline std::string no_python(std::string_view id) {
  return "info " + std::string(id) + ": no Python here, companion start skipped";
}
inline std::string companion_started(std::string_view id, std::string_view page) {
  return std::string(id) + ": companion started and answered at " + std::string(page);
}
inline std::string companion_stopped(std::string_view id) { return std::string(id) + ": companion stopped"; }
inline constexpr std::string_view kLogTail = "info companion log tail:";

// The run cannot start without a run folder of its own.
inline std::string run_folder_failed(std::string_view error) {
  return "kelvors-mods selftest: could not make the run folder: " + std::string(error) + "\n";
}

// The report was printed but could not be written where the command line said; the run then ends
// with status 1 whatever its verdict.
inline std::string report_not_written(std::string_view path, std::string_view error) {
  return "kelvors-mods selftest: could not write the report to " + std::string(path) + ": " + std::string(error) + "\n";
}

// The run cannot go on without its HTTP client.
inline std::string http_client_failed(std::string_view error) {
  return "kelvors-mods selftest: http: " + std::string(error) + "\n";
}

// The report's last line, in place of a verdict, when a quit signal ended the run.
inline std::string interrupted_verdict(std::string_view signal_name) {
  return "INTERRUPTED by SIG" + std::string(signal_name) + " before the run had finished: no verdict";
}

// A run ended by a quit signal (SIGINT, SIGTERM, SIGHUP), on the standard error.
inline std::string interrupted(std::string_view signal_name) {
  return "kelvors-mods selftest: interrupted by SIG" + std::string(signal_name) +
         "; the companions it started are stopped and its run folder removed\n";
}

}  // namespace km::selftest_texts
