// An executor that runs everything at once on the calling thread, so tests call commands without
// threads.
#pragma once

#include <functional>

#include "core/executor.h"

namespace km::testing {

class InlineExecutor final : public Executor {
 public:
  void spawn_task(std::function<void()> work) override { work(); }
  void spawn_blocking(std::function<void()> work) override { work(); }
  void post_main(std::function<void()> work) override { work(); }
};

}  // namespace km::testing
