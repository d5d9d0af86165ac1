// Finding a Python 3 interpreter new enough for a companion that has no prebuilt build.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "companion/companion_config.h"
#include "companion/companion_records.h"

namespace km {

class CompanionManager;

// (major, minor) of a version text such as "3.12.4"; a piece that is not an unsigned 32-bit
// decimal number counts as 0. Never fails.
std::pair<uint32_t, uint32_t> parse_python_version(std::string_view text);

// Searches and probes every time, without a cache: the search's variable first (verbatim), then
// the interpreter files that exist, each probed for its version within the probe limit. With a
// manager, each probe stands in its `probes` table while it runs, so that the exit can end it,
// and none starts once the exit has begun.
PythonLookup find_python(std::string_view min_python, const PythonSearch& search, const CompanionTimings& timings,
                         CompanionManager* tracking = nullptr);

// The cached lookup: a found interpreter is reused for 600 s, a failure for 20 s; `refresh`
// searches at once (and stores the fresh answer).
PythonLookup python_for_companion(CompanionManager& manager, std::string_view min_python, bool refresh);

// The exit's end of the probes still running: each probe's group gets SIGKILL. Called once the
// manager's `exiting` is up, so no probe starts afterwards.
void end_python_probes(CompanionManager& manager);

}  // namespace km
