// Installing a downloaded companion archive into the data folder with a checksum, an unpack into a
// fresh folder and a guarded folder swap.
#pragma once

#include <filesystem>
#include <string_view>

#include "catalog/records.h"
#include "companion/companion_config.h"
#include "core/result.h"

namespace km {

// Checks the archive against the build's (or the companion's) checksum, unpacks it into
// "{id}.new", checks and marks the build's program executable, writes ".version", then moves the
// old install aside to "{id}.old" (retrying while it is in use) and the new one in; a failed last
// step puts the old install back. Blocking file work.
Status install_companion(const std::filesystem::path& data_dir, std::string_view mod_id, const Companion& companion,
                         std::string_view archive, const CompanionConfig& config = CompanionConfig{});

// The address a companion is downloaded from: the build's for this platform, else the companion's.
std::string companion_download_url(const Companion& companion);

}  // namespace km
