// An executor for tests that shows where work went: tasks and blocking work are queued until the
// test runs them (or run at once with `run_inline`), and main-thread posts are counted. Blocking
// work that a task hands over while `run_queued` runs it is done at once: the task waits for it on
// this same thread, so queueing it would never let the task finish.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "core/executor.h"

namespace km::testing {

class RecordingExecutor final : public Executor {
 public:
  explicit RecordingExecutor(bool run_inline = false) : run_inline_(run_inline) {}

  void spawn_task(std::function<void()> work) override { take(tasks_, spawned_tasks_, std::move(work)); }
  void spawn_blocking(std::function<void()> work) override { take(blocking_, spawned_blocking_, std::move(work)); }
  void post_main(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      ++main_posts_;
    }
    work();
  }

  // Runs the queued tasks and blocking work (and whatever they queue) in order.
  void run_queued() {
    {
      std::lock_guard lock(mutex_);
      running_queued_ = true;
    }
    struct Done {
      RecordingExecutor& self;
      ~Done() {
        std::lock_guard lock(self.mutex_);
        self.running_queued_ = false;
      }
    } done{*this};
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        auto& queue = !tasks_.empty() ? tasks_ : blocking_;
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }

  int spawned_tasks() const {
    std::lock_guard lock(mutex_);
    return spawned_tasks_;
  }
  int spawned_blocking() const {
    std::lock_guard lock(mutex_);
    return spawned_blocking_;
  }
  int main_posts() const {
    std::lock_guard lock(mutex_);
    return main_posts_;
  }

 private:
  void take(std::deque<std::function<void()>>& queue, int& counter, std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      ++counter;
      if (!run_inline_ && !(running_queued_ && &queue == &blocking_)) {
        queue.push_back(std::move(work));
        return;
      }
    }
    work();
  }

  const bool run_inline_;
  bool running_queued_ = false;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> blocking_;
  int spawned_tasks_ = 0;
  int spawned_blocking_ = 0;
  int main_posts_ = 0;
};

}  // namespace km::testing
