// Putting a downloaded application in place of the running one. On Linux the "bundle" is the
// folder that holds the installed executable; an update archive is a gzip-compressed tar archive
// holding one top folder with the executable inside.
//
// The archive is unpacked into a fresh temporary folder beside the bundle (so the swap is a rename
// on one file system), entry by entry under strict rules: no absolute names, no "..", no link that
// leads out of the unpacked folder, nothing but files, folders and links, and a cap on the bytes
// written. The bundle is then exchanged with the new folder in one atomic rename, and the old one
// removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace km {

// The renames of the swap; a test replaces them to make one fail half-way. Each answers 0 or an
// errno value.
struct BundleRenames {
  // Swaps the two paths in one step (renameat2 with RENAME_EXCHANGE).
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
};
BundleRenames system_bundle_renames();

struct BundleInstallOptions {
  uint64_t max_unpacked_bytes = 512ull << 20;
  BundleRenames renames = system_bundle_renames();
};

// Unpacks `archive` under `target` (an existing, empty folder) and answers the one top folder it
// held. On an error the caller removes `target`.
Result<std::filesystem::path> unpack_update_archive(std::string_view archive, const std::filesystem::path& target,
                                                    uint64_t max_unpacked_bytes);

// Replaces the folder `bundle` by the top folder of `archive`, which must hold `executable_name`
// as a regular file. On an error the bundle is as it was and no temporary folder is left.
Status install_update_bundle(const std::filesystem::path& bundle, std::string_view archive,
                             std::string_view executable_name, const BundleInstallOptions& options = {});

}  // namespace km
