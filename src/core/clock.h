// The wall clock as the records store it.
#pragma once

#include <chrono>
#include <cstdint>

namespace km {

// Seconds since the Unix epoch; 0 when the clock stands before 1970.
uint64_t unix_seconds_now();
// The same of a given reading of the wall clock.
uint64_t unix_seconds(std::chrono::system_clock::time_point at);

}  // namespace km
