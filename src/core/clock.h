// The wall clock as the records store it.
#pragma once

#include <cstdint>

namespace km {

// Seconds since the Unix epoch; 0 when the clock stands before 1970.
uint64_t unix_seconds_now();

}  // namespace km
