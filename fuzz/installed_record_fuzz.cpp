// A mod's installed record, `installed/{id}.json`, which every operation on the mod reads back from
// the data folder; whatever reads must also write back and read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "addons/backups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = km::parse_installed_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record.ok()) return 0;
  auto again = km::parse_installed_record(km::installed_record_to_text(*record));
  if (!again.ok() || !(*again == *record)) std::abort();
  return 0;
}
