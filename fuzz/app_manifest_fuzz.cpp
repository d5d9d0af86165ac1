// The application's update manifest (latest.json / beta.json).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/app_update_manifest.h"

// A refused manifest is no finding; only a crash, hang or sanitizer report is.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)km::parse_app_update_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  // Zero lets libFuzzer keep even refused inputs in its corpus.
  return 0;
}
