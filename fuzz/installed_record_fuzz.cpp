// A mod's installed record, `installed/{id}.json`, which every operation on the mod reads back from
// the data folder; whatever reads must also write back and read the same.
#include <cstddef>
#include <cstdint>

#include "addons/backups.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return km::fuzz::check_round_trip(data, size, km::parse_installed_record, km::installed_record_to_text);
}
