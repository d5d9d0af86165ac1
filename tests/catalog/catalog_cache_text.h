// The catalog cache file's text as one string: what the catalog load writes into its own writer
// (catalog/catalog_cache.h), for tests and benchmarks that compare or time the text alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_cache.h"

namespace km {

inline std::string catalog_cache_to_text(uint64_t at, const std::vector<CheckedMod>& results,
                                         const std::optional<ComingSoon>& coming_soon) {
  JsonTextWriter out;
  write_catalog_cache_text(out, at, results, coming_soon);
  return out.take();
}

}  // namespace km
