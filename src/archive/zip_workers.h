// The workers that write a planned zip's files at once, several threads sharing one archive
// handle. What they met is answered to the caller, which leaves the outcome to the ordered
// extraction wherever the order of the writes could matter.
#pragma once

#include <zip.h>

#include <filesystem>

#include "archive/zip_plan.h"

namespace km::unzip {

// What the workers met: an entry that holds more than it declares, and the earliest entry whose
// writing failed (UINT64_MAX: none).
struct WritingOutcome {
  bool size_lie = false;
  zip_uint64_t earliest_failure = UINT64_MAX;
};

// Writes the plan's files below `staging` (its folders made already) with `workers` threads (0:
// one per core, or one for a small archive).
WritingOutcome write_planned_files(zip_t* archive, const Plan& plan, const std::filesystem::path& staging,
                                   unsigned workers);

}  // namespace km::unzip
