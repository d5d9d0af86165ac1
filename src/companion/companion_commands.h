// The page's companion commands: start (and wait until the companion's page answers), stop, the
// brain switch, and the companion's own page window.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "catalog/records.h"
#include "core/json_read.h"
#include "core/result.h"

namespace km {

struct AppState;
struct CatalogState;
struct CompanionState;

// How long the commands wait for a companion. The defaults are the shipped values; only tests
// pass others.
struct CompanionCommandTimings {
  // After a start: rounds of one connection attempt to the page's port and, while the process
  // still runs, a pause (at most about 16.5 s in all).
  int start_wait_rounds = 30;
  std::chrono::milliseconds start_wait_connect{300};
  std::chrono::milliseconds start_wait_pause{250};
  // The whole brain switch request, reply body included.
  std::chrono::milliseconds brain_request{5'000};
};

// Makes the companion ready (a fresh Python lookup when it has no build for this platform, an
// update when its installed label differs), starts it as a tracked child and waits until its page
// port accepts a connection. A process that ends during the wait is forgotten (no restart) and
// answered with its exit reason; one that runs but never listens counts as started.
Status start_companion_and_wait(AppState& state, CompanionState& companions, std::string_view mod_id,
                                const Companion& companion, const CompanionCommandTimings& timings = {});

// Command bodies with the mod id decoded; each answers the companion's status JSON.
Result<ordered_json> start_companion(AppState& state, CatalogState& catalog, CompanionState& companions,
                                     std::string_view mod_id, const CompanionCommandTimings& timings = {});
Result<ordered_json> stop_companion_for_page(AppState& state, CatalogState& catalog, CompanionState& companions,
                                             std::string_view mod_id);
// Switches the brain through the companion's /api/brain; switching on starts a stopped companion
// first.
Result<ordered_json> set_companion_brain(AppState& state, CatalogState& catalog, CompanionState& companions,
                                         std::string_view mod_id, bool enabled,
                                         const CompanionCommandTimings& timings = {});

// The companion's page window.
inline constexpr std::string_view kCompanionWindowTitle = "Kelvor's Quorral";
inline constexpr int kCompanionWindowWidth = 980;
inline constexpr int kCompanionWindowHeight = 720;
inline constexpr int kCompanionWindowMinWidth = 720;
inline constexpr int kCompanionWindowMinHeight = 520;

// "companion-" and the mod id with every character that is not an ASCII letter or digit (a
// character outside ASCII counted once, whatever its length in bytes) turned into one "-".
std::string companion_window_label(std::string_view mod_id);

// Opens the companion's current local page in its window: an open one loads it again, is shown
// and focused; otherwise a new one is made. Only a loopback http page is ever opened. Answers null.
Result<ordered_json> open_companion_page(AppState& state, CatalogState& catalog, CompanionState& companions,
                                         std::string_view mod_id);

// The dispatcher's commands: companion_start {id}, companion_stop {id},
// companion_set_brain {id, enabled}, open_companion_page {id}.
Result<ordered_json> companion_start_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                             const json& args);
Result<ordered_json> companion_stop_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                            const json& args);
Result<ordered_json> companion_set_brain_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                                 const json& args);
Result<ordered_json> open_companion_page_command(AppState& state, CatalogState& catalog, CompanionState& companions,
                                                 const json& args);

}  // namespace km
