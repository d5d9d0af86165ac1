// Work started beside the calling thread, on a thread of its own whose fatal signals are recorded
// like those of the main thread: work whose result the caller waits for, and work that lasts as
// long as the process.
#pragma once

#include <sched.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "core/run_marker_and_crash_capture.h"

namespace km {

// What becomes of the work when no thread can be started for it.
enum class WithoutThread {
  run_now,         // it runs on the calling thread before start_side_thread returns (or throws)
  run_when_asked,  // it runs on the calling thread when the future's result is first waited for
  skip,            // it never runs, and the future is not valid
};

// Runs `work` on a thread of its own with its own alternate signal stack. The future holds the
// work's result or exception and, as std::async's does, waits for the thread when it is destroyed.
// Without a thread the work runs on the calling thread as `without` says, or not at all. The work
// is copied once, for the thread.
template <class Work>
std::future<std::invoke_result_t<Work&>> start_side_thread(Work work, WithoutThread without) {
  auto on_its_own_thread = [work]() mutable {
    install_thread_crash_stack();
    return work();
  };
  try {
    return std::async(std::launch::async, std::move(on_its_own_thread));
  } catch (const std::system_error&) {
    // no thread to be had
  }
  using Answer = std::invoke_result_t<Work&>;
  switch (without) {
    case WithoutThread::run_now: {
      std::promise<Answer> answer;
      if constexpr (std::is_void_v<Answer>) {
        work();
        answer.set_value();
      } else {
        answer.set_value(work());
      }
      return answer.get_future();
    }
    case WithoutThread::run_when_asked: return std::async(std::launch::deferred, std::move(work));
    case WithoutThread::skip: break;
  }
  return {};
}

// Runs `work` on a detached thread of its own with its own alternate signal stack, for work that
// lasts as long as the process (a watcher, a pool's worker). The work is copied once, for the
// thread. The error is the system's reason when no thread could be started; the work then never
// runs.
template <class Work>
Status start_detached_thread(Work work) {
  try {
    std::thread([work = std::move(work)]() mutable {
      install_thread_crash_stack();
      work();
    }).detach();
  } catch (const std::system_error& e) {
    return err(e.what());
  }
  return ok_status();
}

// The cores this process may run on (its affinity mask, so a process held to one core unpacks
// on one).
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace km
