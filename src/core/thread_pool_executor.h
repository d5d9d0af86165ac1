// The executor of the running application: an elastic worker pool for command tasks (a new thread
// whenever every worker is busy, so slow downloads never hold up the companion polls), a separate
// elastic blocking pool for file swaps, unpacking and process checks, and replies handed to the
// main thread through the function the window shell provides.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/executor.h"

namespace km {

class ElasticPool;

class ThreadPoolExecutor final : public Executor {
 public:
  using PostMain = std::function<void(std::function<void()>)>;
  struct Limits {
    size_t max_task_threads = 64;
    size_t max_blocking_threads = 128;
  };

  explicit ThreadPoolExecutor(PostMain post_main);
  ThreadPoolExecutor(PostMain post_main, Limits limits);
  ~ThreadPoolExecutor() override;

  void spawn_task(std::function<void()> work) override;
  void spawn_blocking(std::function<void()> work) override;
  void post_main(std::function<void()> work) override;

 private:
  PostMain post_main_;
  std::shared_ptr<ElasticPool> tasks_;
  std::shared_ptr<ElasticPool> blocking_;
};

}  // namespace km
