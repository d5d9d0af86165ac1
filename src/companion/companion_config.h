// Everything the companion operations take from their surroundings: the clock that measures their
// time spans, their timings and limits, the tools they run and the Python search. The defaults are
// the shipped values; only tests pass others.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/process.h"

namespace km {

using CompanionInstant = std::chrono::steady_clock::time_point;

// The monotonic clock of every companion time span (caches, the start grace, the restart delays
// and the ten-minute window). It does not advance while the computer sleeps.
class CompanionClock {
 public:
  virtual ~CompanionClock() = default;
  virtual CompanionInstant now() const = 0;
};

class SteadyCompanionClock final : public CompanionClock {
 public:
  CompanionInstant now() const override { return std::chrono::steady_clock::now(); }
};

// Whole seconds from `earlier` to `later`; 0 when `later` is not after it.
inline long long whole_seconds_between(CompanionInstant earlier, CompanionInstant later) {
  if (later <= earlier) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

struct CompanionTimings {
  // Python lookup cache: a found interpreter is reused this long, a failed lookup this long.
  std::chrono::seconds python_found_cache{600};
  std::chrono::seconds python_error_cache{20};
  // A Python candidate that has not answered by then is killed and skipped.
  std::chrono::milliseconds python_probe_limit{10'000};
  // The pid-file check's answer is reused this long; `ps` gets this long to answer.
  std::chrono::seconds pid_check_cache{30};
  std::chrono::milliseconds ps_limit{5'000};
  // The raw page probe: connecting, sending, and the whole read.
  std::chrono::milliseconds probe_connect{300};
  std::chrono::milliseconds probe_send{500};
  std::chrono::milliseconds probe_read{1'500};
  size_t probe_max_bytes = 65'536;
  // The brain status request.
  std::chrono::milliseconds status_request{900};
  // Ports tried after the page's own one when another program holds it.
  int port_search = 19;
  // A stop: rounds of waiting for the process to quit by itself before it is killed.
  int stop_rounds = 20;
  std::chrono::milliseconds stop_round{100};
  // The watchdog.
  std::chrono::milliseconds watchdog_round{15'000};
  std::chrono::seconds start_grace{10};
  std::chrono::seconds stop_window{600};
  size_t stop_limit = 3;
  std::array<std::chrono::seconds, 3> restart_delays{std::chrono::seconds(15), std::chrono::seconds(30),
                                                     std::chrono::seconds(60)};
  // The install's move of the old folder aside: attempts and the pause between them.
  int rename_attempts = 16;
  std::chrono::milliseconds rename_retry{300};
  // Lines of the log kept with an exit.
  size_t exit_tail_lines = 20;
};

struct CompanionTools {
  // Reads another process's command line: `{ps} -o command= -p {pid}`.
  std::string ps = "/bin/ps";
};

// Where the Python lookup looks and how it asks a candidate for its version.
struct PythonSearch {
  // The variable whose whole value is tried first; empty: none.
  std::string variable = "KELVORS_MODS_PYTHON";
  // The interpreter files tried after it, in order, when they exist as regular files; built afresh
  // for each search (one of them depends on HOME).
  std::function<std::vector<std::string>()> files;
  // The arguments after the candidate's words that make it print its version and path.
  std::vector<std::string> probe_arguments;
  // A program that must exit with code 0 before a candidate whose first word is `gated_program` is
  // probed. None on this platform.
  std::optional<std::vector<std::string>> gate;
  std::string gated_program = "/usr/bin/python3";

  PythonSearch();
};

// The interpreter files of the shipped search, HOME read at the call.
std::vector<std::string> default_python_files();

// The file operations an install must be able to see fail (a folder still in use, a rename that
// fails half-way), which no test can cause for real.
struct CompanionFileOps {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  CompanionFileOps();
};

struct CompanionConfig {
  CompanionTimings timings;
  CompanionTools tools;
  PythonSearch python;
  std::shared_ptr<const CompanionClock> clock = std::make_shared<SteadyCompanionClock>();
  std::shared_ptr<ProcessSignals> signals = std::make_shared<ProcessSignals>();
  CompanionFileOps files;
};

}  // namespace km
