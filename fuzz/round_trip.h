// The check of a record's reader and writer together: whatever the reader takes from the input, the
// writer writes back as a text that the reader reads as the same record. A record that differs
// after the round aborts the run, which libFuzzer keeps as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace km::fuzz {

template <class Read, class Write>
int check_round_trip(const uint8_t* data, size_t size, Read read, Write write) {
  auto record = read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record.ok()) return 0;
  auto again = read(write(*record));
  if (!again.ok() || !(*again == *record)) std::abort();
  return 0;
}

}  // namespace km::fuzz
