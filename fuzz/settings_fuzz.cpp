// settings.json; whatever reads must also write back and read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = km::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings.ok()) return 0;
  auto again = km::parse_settings(km::settings_to_json(*settings));
  if (!again.ok() || !(*again == *settings)) std::abort();
  return 0;
}
