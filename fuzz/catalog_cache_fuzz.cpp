// catalog-cache.json as a hand edit or a torn write may leave it, and the rows it would give.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/catalog_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cache = km::parse_catalog_cache(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cache.ok()) return 0;
  for (km::CachedRow& row : cache->rows) (void)km::checked_mod_from_cache(std::move(row));
  return 0;
}
