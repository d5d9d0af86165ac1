// The intent record of a file operation, as the start-up recovery reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "addons/operation_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = km::parse_operation_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record.ok()) return 0;
  auto again = km::parse_operation_record(km::operation_record_to_text(*record));
  if (!again.ok() || !(*again == *record)) std::abort();
  return 0;
}
