// The intent record of a file operation, as the start-up recovery reads it.
#include <cstddef>
#include <cstdint>

#include "addons/operation_record.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return km::fuzz::check_round_trip(data, size, km::parse_operation_record, km::operation_record_to_text);
}
