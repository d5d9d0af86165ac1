// Unpacking a release zip held in memory into a staging folder. This is the only place where
// archive contents reach the disk, so every rule that keeps an archive inside its folder lives here
// and in the files it joins: archive/zip_plan.h (the checks of every entry and the plan),
// archive/zip_workers.h (the threads that write the plan) and archive/zip_write.h (writing one entry).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace km {

// At most this many bytes are unpacked from one zip, counted both from the declared sizes and from
// the bytes actually written.
inline constexpr uint64_t kUnpackLimit = 536870912;  // 512 MiB

// Unpacks `zip_bytes` below `staging` (an existing, empty folder) and answers the top-level names
// written, in byte order. With a folder list (an add-on install) every top name must match one of
// the mod's folder entries and loose files are refused; without one (the companion install) any
// top name and loose files are accepted. Links are never created; file modes from the zip are
// applied within the process umask.
//
// Every entry is checked in central-directory order first; the files are then written by
// `workers` threads at once (0: one per core, or one for a small archive) sharing one archive
// handle. The answer, the files and every failure are those of unpacking entry after entry: of
// several failures the one of the earliest entry is answered, and what a failure leaves in
// `staging` is what the entries before it and the failing entry itself left there (an entry
// that fails while being written is unpacked again in order, from an empty `staging`).
Result<std::vector<std::string>> extract_mod_zip(std::string_view zip_bytes, const std::filesystem::path& staging,
                                                 const std::optional<std::vector<std::string>>& folder_list,
                                                 uint64_t unpack_limit = kUnpackLimit, unsigned workers = 0);

// The two halves of extract_mod_zip. The first opens the archive and checks every entry, writing
// nothing and needing no folder, so it can run while the download's checksum is computed; what it
// found, a failure included, is answered by the second in the place the ordered unpacking would
// meet it. That an entry opens is checked by the first only as far as the central directory
// shows; what only opening it finds, the second finds, again in its place. The bytes must
// outlive both.
class CheckedZip {
 public:
  struct State;
  explicit CheckedZip(std::unique_ptr<State> state);
  CheckedZip(CheckedZip&&) noexcept;
  CheckedZip& operator=(CheckedZip&&) noexcept;
  ~CheckedZip();

 private:
  friend Result<std::vector<std::string>> unpack_checked_zip(CheckedZip checked, const std::filesystem::path& staging,
                                                             unsigned workers);
  std::unique_ptr<State> state_;
};
CheckedZip check_mod_zip(std::string_view zip_bytes, const std::optional<std::vector<std::string>>& folder_list,
                         uint64_t unpack_limit = kUnpackLimit);
Result<std::vector<std::string>> unpack_checked_zip(CheckedZip checked, const std::filesystem::path& staging,
                                                    unsigned workers = 0);

}  // namespace km
