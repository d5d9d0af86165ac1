// Where command work runs: tasks on a worker pool, file and process work on a separate blocking
// pool, replies back on the main thread. Tests pass executors of their own, which run the work at
// once or show where it went.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace km {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `work` as an asynchronous task (a worker thread).
  virtual void spawn_task(std::function<void()> work) = 0;
  // Runs `work` on the blocking pool; the caller waits for it through the returned future.
  virtual void spawn_blocking(std::function<void()> work) = 0;
  // Runs `work` on the main thread (the event loop).
  virtual void post_main(std::function<void()> work) = 0;
};

// Runs `work` on the blocking pool and waits for its value.
template <class F>
auto run_blocking(Executor& executor, F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
  std::future<R> done = task->get_future();
  executor.spawn_blocking([task] { (*task)(); });
  return done.get();
}

}  // namespace km
