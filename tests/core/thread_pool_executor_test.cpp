#include "core/thread_pool_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

namespace km {
namespace {

TEST(ThreadPoolExecutor, BusyTasksNeverHoldUpANewOne) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::function<void()>> main_queue;
  auto executor = std::make_shared<ThreadPoolExecutor>([&](std::function<void()> work) {
    std::lock_guard lock(mutex);
    main_queue.push_back(std::move(work));
    cv.notify_all();
  });

  // Twenty tasks that wait like slow downloads... (The latches are shared with the tasks: a task may
  // still be leaving its wait when the test has returned.)
  auto release = std::make_shared<std::latch>(1);
  auto all_started = std::make_shared<std::latch>(20);
  for (int i = 0; i < 20; ++i) {
    executor->spawn_task([release, all_started] {
      all_started->count_down();
      release->wait();
    });
  }
  all_started->wait();  // every one of them got its own thread
  // ...and one more still runs and posts its reply to the main thread.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ran_elsewhere{false};
  executor->spawn_task([&] {
    ran_elsewhere = std::this_thread::get_id() != caller;
    executor->post_main([] {});
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !main_queue.empty(); });
  }
  EXPECT_TRUE(ran_elsewhere);
  release->count_down();
}

TEST(ThreadPoolExecutor, RunBlockingGivesTheValueFromAnotherThread) {
  ThreadPoolExecutor executor([](std::function<void()> work) { work(); });
  const auto caller = std::this_thread::get_id();
  const auto ran_on = run_blocking(executor, [] { return std::this_thread::get_id(); });
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(run_blocking(executor, [] { return 42; }), 42);
}

TEST(ThreadPoolExecutor, BlockingWorkDoesNotWaitForBusyTasks) {
  ThreadPoolExecutor executor([](std::function<void()> work) { work(); },
                              {.max_task_threads = 1, .max_blocking_threads = 4});
  auto release = std::make_shared<std::latch>(1);  // shared: the task may outlive the test
  auto started = std::make_shared<std::latch>(1);
  executor.spawn_task([release, started] {
    started->count_down();
    release->wait();
  });
  started->wait();
  // The only task thread is busy; the blocking pool is separate.
  EXPECT_EQ(run_blocking(executor, [] { return 7; }), 7);
  release->count_down();
}

}  // namespace
}  // namespace km
