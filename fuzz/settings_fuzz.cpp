// settings.json; whatever reads must also write back and read the same.
#include <cstddef>
#include <cstdint>

#include "core/settings.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return km::fuzz::check_round_trip(data, size, km::parse_settings, km::settings_to_json);
}
