// How a test waits for a state another thread or process brings about: it polls for the state,
// with a deadline that a loaded machine keeps, and never sleeps a guessed time instead.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace km::testing {

// Waits until `holds` is true, at most `limit`; answers whether it is (false when the limit passed
// first). It asks every few milliseconds.
inline bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace km::testing
