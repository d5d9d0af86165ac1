// Reading and writing whole files, and the one rename that moves go through: every error is the
// operating-system error text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace km {

// Writes every byte to `fd`, again after an interrupted write; the error is the system's text.
Status write_all(int fd, std::string_view bytes);

// Reads a whole file as bytes; the error is the operating-system error text.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes bytes to `path` (replacing it) through the file itself; the error is the OS error text.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes bytes to a temporary file beside `path` and renames it over `path`, so a reader never sees
// a half-written file. The temporary name is unique per call (`{name}.tmp` followed by a unique
// suffix), so concurrent writers never share it, and it is flushed to the disk before the rename,
// so a crash leaves the old file or the new one, never a torn one. On an error `path` is as it was
// and the temporary file is gone. The error is the OS error text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// The same without the flush: readers still never see a half-written file, but a power cut soon
// after can leave a torn one in place. For files that are only a cache.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// The system's rename, with no copy fallback: the error it gave, or none.
std::error_code system_rename(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace km
