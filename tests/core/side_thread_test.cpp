#include "core/side_thread.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/text.h"
#include "support/child_answer.h"

namespace km {
namespace {

const char* mode_name(WithoutThread without) {
  switch (without) {
    case WithoutThread::run_now: return "run_now";
    case WithoutThread::run_when_asked: return "run_when_asked";
    case WithoutThread::skip: return "skip";
  }
  return "?";
}

constexpr WithoutThread kModes[] = {WithoutThread::run_now, WithoutThread::run_when_asked, WithoutThread::skip};

// Where a piece of work ran and whether its thread had an alternate signal stack.
struct Seen {
  std::thread::id thread;
  bool signal_stack = false;
};

Seen seen_here() {
  stack_t current{};
  ::sigaltstack(nullptr, &current);
  return Seen{std::this_thread::get_id(), (current.ss_flags & SS_DISABLE) == 0};
}

TEST(SideThread, RunsTheWorkOnAThreadOfItsOwnWithItsOwnSignalStack) {
  for (WithoutThread without : kModes) {
    std::future<Seen> seen = start_side_thread(seen_here, without);
    ASSERT_TRUE(seen.valid()) << mode_name(without);
    const Seen where = seen.get();
    EXPECT_NE(where.thread, std::this_thread::get_id()) << mode_name(without);
    EXPECT_TRUE(where.signal_stack) << mode_name(without);
  }
}

// Makes every later thread start of this process fail as when the system has no thread to give.
bool refuse_new_threads() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// What each way of doing without a thread does with a piece of work, told as one line each.
std::string without_threads_report() {
  std::string report;
  try {
    std::thread([] {}).join();
    report += "a thread started\n";
  } catch (const std::system_error&) {
    report += "no thread\n";
  }
  for (WithoutThread without : kModes) {
    std::atomic<bool> ran{false};
    std::future<std::thread::id> answer = start_side_thread(
        [&ran] {
          ran = true;
          return std::this_thread::get_id();
        },
        without);
    report += mode_name(without);
    report += ran ? ": ran at once" : ": not run yet";
    if (!answer.valid()) {
      report += ", no future\n";
      continue;
    }
    report += answer.get() == std::this_thread::get_id() ? ", then on the calling thread\n" : ", then elsewhere\n";
  }
  // An exception of work that runs at once leaves the start, as a plain call's would; one of work
  // left for later reaches whoever asks for its answer.
  for (WithoutThread without : {WithoutThread::run_now, WithoutThread::run_when_asked}) {
    report += mode_name(without);
    try {
      std::future<int> answer =
          start_side_thread([]() -> int { throw std::runtime_error("the work failed"); }, without);
      report += ": started";
      report += ", answered " + std::to_string(answer.get()) + "\n";
    } catch (const std::runtime_error& e) {
      report += std::string(", threw \"") + e.what() + "\"\n";
    }
  }
  return report;
}

TEST(SideThread, WithoutAThreadRunsTheWorkHereNowWhenAskedOrNotAtAll) {
  const testing::ChildAnswer child = testing::answer_in_child(
      [] { return refuse_new_threads() ? without_threads_report() : "threads could not be refused\n"; });
  EXPECT_TRUE(child.exited_cleanly()) << child.status;
  const std::string& report = child.text;
  EXPECT_EQ(report,
            "no thread\n"
            "run_now: ran at once, then on the calling thread\n"
            "run_when_asked: not run yet, then on the calling thread\n"
            "skip: not run yet, no future\n"
            "run_now, threw \"the work failed\"\n"
            "run_when_asked: started, threw \"the work failed\"\n");
}

}  // namespace
}  // namespace km
