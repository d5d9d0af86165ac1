// catalog-cache.json: the outcome of the last load whose catalog request succeeded, so the page can
// still show the mods while the computer is offline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/records.h"
#include "core/result.h"

namespace km {

inline constexpr std::string_view kCatalogCacheFile = "catalog-cache.json";

struct CachedRow {
  CatalogMod m;
  std::optional<Latest> latest;
  std::optional<Channel> channel;
  std::optional<std::string> error;
  std::optional<std::string> stable_v;
  std::optional<std::string> beta_v;
};

struct CatalogCache {
  uint64_t at = 0;
  std::vector<CachedRow> rows;
  std::optional<ComingSoon> coming_soon;
};

// The file's text: compact, keys in declared order, every key written (absent values as null).
std::string catalog_cache_to_text(uint64_t at, const std::vector<CheckedMod>& results,
                                  const std::optional<ComingSoon>& coming_soon);
// Writes the file through a temporary file of its own and a rename; failures are ignored.
void write_catalog_cache(const std::filesystem::path& data_dir, uint64_t at, const std::vector<CheckedMod>& results,
                         const std::optional<ComingSoon>& coming_soon);

// Reads the file's text; any problem makes the whole cache unusable.
Result<CatalogCache> parse_catalog_cache(std::string_view text);
// None when the file is missing, unreadable or does not read.
std::optional<CatalogCache> read_catalog_cache(const std::filesystem::path& data_dir);

// A cached row as a mod result: its release with its channel, else its error or "no release".
// The row is checked again like a catalog entry (a hand-edited cache must never name a path outside
// the data folder): none when it fails the entry check.
std::optional<CheckedMod> checked_mod_from_cache(CachedRow row);

}  // namespace km
