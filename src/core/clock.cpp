/*
 * Cuts a wall-clock reading down to whole unsigned seconds.
 */
#include "core/clock.h"

#include <chrono>

namespace km {

uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Cast to unsigned, a negative count would wrap to a huge number.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace km
