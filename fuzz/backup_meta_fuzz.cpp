// A backup's meta.json; whatever reads must also write back and read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "addons/backups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = km::parse_backup_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta.ok()) return 0;
  auto again = km::parse_backup_meta(km::backup_meta_to_text(*meta));
  if (!again.ok() || !(*again == *meta)) std::abort();
  return 0;
}
