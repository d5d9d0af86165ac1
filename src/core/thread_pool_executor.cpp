#include "core/thread_pool_executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/core_texts.h"
#include "core/run_marker_and_crash_capture.h"
#include "core/side_thread.h"

namespace km {

// A pool that grows while all of its threads are busy (up to its limit, then work queues) and
// whose idle threads end after a while. Its threads are detached and share ownership of the pool,
// so they may outlive the executor that made them.
class ElasticPool : public std::enable_shared_from_this<ElasticPool> {
 public:
  explicit ElasticPool(size_t max_threads) : max_threads_(max_threads) {}

  void submit(std::function<void()> work) {
    bool start_thread = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      if (idle_ < queue_.size() && threads_ < max_threads_) {
        ++threads_;
        start_thread = true;
      }
    }
    if (start_thread) {
      Status started = start_detached_thread([self = shared_from_this()] { self->worker(); });
      if (!started.ok()) fatal(texts::thread_start_failed("worker", started.error()));
    }
    ready_.notify_one();
  }

 private:
  void worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool woke = ready_.wait_for(lock, kIdleLifetime, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kIdleLifetime{30};
  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

ThreadPoolExecutor::ThreadPoolExecutor(PostMain post_main) : ThreadPoolExecutor(std::move(post_main), Limits{}) {}

ThreadPoolExecutor::ThreadPoolExecutor(PostMain post_main, Limits limits)
    : post_main_(std::move(post_main)),
      tasks_(std::make_shared<ElasticPool>(limits.max_task_threads)),
      blocking_(std::make_shared<ElasticPool>(limits.max_blocking_threads)) {}

ThreadPoolExecutor::~ThreadPoolExecutor() = default;

void ThreadPoolExecutor::spawn_task(std::function<void()> work) { tasks_->submit(std::move(work)); }
void ThreadPoolExecutor::spawn_blocking(std::function<void()> work) { blocking_->submit(std::move(work)); }
void ThreadPoolExecutor::post_main(std::function<void()> work) { post_main_(std::move(work)); }

}  // namespace km
