// The command-line self-test: "kelvors-mods --selftest [report path] [catalog address]".
//
// It drives the window application's own code (picked-folder check, catalog, release choice,
// install, seed files, companion unpack, start and stop) inside a throw-away game tree in the
// temporary folder, without a window, an AppState, settings or the data folder, and reports one
// line per step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "companion/companion_config.h"
#include "core/http.h"
#include "core/result.h"
#include "game/game_search.h"

namespace km {

// What a test may change; the shipped program always runs with the defaults.
struct SelftestOptions {
  GameSearchPlaces game_search = default_game_search_places();
  // Pauses of the companion probing (0.5 s between probes, 0.8 s after the stop).
  std::chrono::milliseconds probe_pause{500};
  std::chrono::milliseconds stop_pause{800};
  int probe_rounds = 60;
  // The run's companion manager: timings, tool paths and the Python search.
  CompanionConfig companion;
};

// Runs the self-test on the calling thread, prints the report, writes it to `report_path` and
// returns the exit code: 0 when every step passed and the report was written, 1 otherwise (a report
// that could not be written is said on the standard error, with its path and the reason).
// `catalog_url` none means the built-in catalog address.
int run_selftest(const std::string& report_path, const std::optional<std::string>& catalog_url);
int run_selftest(const std::string& report_path, const std::optional<std::string>& catalog_url,
                 const SelftestOptions& options);

// One plain GET of `url` as given: the body, or "HTTP {status}" / the transport failure's text
// (without the address).
Result<std::string> selftest_fetch(HttpClient& client, const std::string& url);

// From `position` on, the key of the next seed entry whose path under `addons_dir` is missing, or
// none when the list is used up. `position` is advanced past the answered entry.
std::optional<std::string> first_missing_path(const std::vector<std::pair<std::string, std::string>>& entries,
                                              size_t& position, const std::filesystem::path& addons_dir);

// Appends the verdict, prints the report, writes it to `report_path` (saying so on the standard
// error when it cannot), removes `run_dir` and answers the exit code.
int finish_selftest(std::string report, uint32_t failed, const std::string& report_path,
                    const std::filesystem::path& run_dir);

// A text as a string literal shows it: in double quotes, with a backslash before a quote or a
// backslash and escapes for control characters.
std::string quoted_literal(std::string_view text);

}  // namespace km
