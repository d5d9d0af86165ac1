// Two mod operations made to overlap without a sleep: the first one is held at its first step
// (inside its locks, before it has changed anything) until the test lets it go, while the test
// starts a second one and waits until that one waits for a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/wait_until.h"

namespace km::testing {

class FirstStepLatch {
 public:
  FirstStepLatch() : reached_future_(reached_.get_future()), go_future_(go_.get_future().share()) {}
  ~FirstStepLatch() { release(); }
  FirstStepLatch(const FirstStepLatch&) = delete;
  FirstStepLatch& operator=(const FirstStepLatch&) = delete;

  // For the `step_point` of the held operation's file operations: the first call holds.
  std::function<void()> step_point() {
    return [this] {
      if (!first_.exchange(false)) return;
      reached_.set_value();
      go_future_.wait();
    };
  }
  // Whether the held operation reached its first step within the bound.
  bool wait_reached(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return reached_future_.wait_for(limit) == std::future_status::ready;
  }
  void release() {
    if (!released_.exchange(true)) go_.set_value();
  }

 private:
  std::atomic<bool> first_{true};
  std::atomic<bool> released_{false};
  std::promise<void> reached_;
  std::future<void> reached_future_;
  std::promise<void> go_;
  std::shared_future<void> go_future_;
};

// Runs `first` on a thread until it is held at its first step by `latch`, then `second` on
// another, and lets the first go once `second_waits` holds; both have ended when it returns.
// Answers what went wrong, or nothing.
inline std::string run_overlapping(FirstStepLatch& latch, const std::function<void()>& first,
                                   const std::function<void()>& second, const std::function<bool()>& second_waits) {
  std::thread held(first);
  const bool inside = latch.wait_reached();
  std::thread waiting(second);
  const bool waited = inside && wait_until(second_waits);
  latch.release();
  held.join();
  waiting.join();
  if (!inside) return "the first operation never reached its first step";
  if (!waited) return "the second operation did not wait for the first";
  return "";
}

}  // namespace km::testing
