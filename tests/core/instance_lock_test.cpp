// The data folder's lock between real processes: one holder at a time, freed by a kill -9, kept
// across the exec of a relaunch and taken over by the program that exec starts. The test process
// itself never takes the lock (a taken lock lasts for the whole process): each copy is a child.
#include "core/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "support/temp_dir.h"

namespace km {
namespace {

using km::testing::TempDir;
namespace fs = std::filesystem;

char state_letter(InstanceLockState state) {
  switch (state) {
    case InstanceLockState::Held: return 'H';
    case InstanceLockState::HeldByAnother: return 'A';
    case InstanceLockState::Unavailable: return 'U';
  }
  return '?';
}

// A copy of the program: a child that runs `body` (which answers a letter) while the test goes on,
// writes the letter to the test and then waits until it is killed, keeping whatever it holds.
// answer_of reads its letter.
struct LateCopy {
  pid_t pid = -1;
  int answer = -1;
};

LateCopy start_late_copy(const std::function<char()>& body) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    const char letter = body();
    (void)!::write(ends[1], &letter, 1);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  return {child, ends[0]};
}

char answer_of(LateCopy& copy) {
  char letter = '?';
  if (::read(copy.answer, &letter, 1) != 1) letter = '?';
  ::close(copy.answer);
  return letter;
}

// The same, answered at once: the letter is read before the test goes on.
struct Copy {
  pid_t pid = -1;
  char state = '?';
};

Copy start_copy(const std::function<char()>& body) {
  LateCopy copy = start_late_copy(body);
  if (copy.pid <= 0) return {};
  return {copy.pid, answer_of(copy)};
}

Copy start_taking_copy(const fs::path& data_dir) {
  return start_copy([&] { return state_letter(take_instance_lock(data_dir).state); });
}

// Kills with SIGKILL and reaps: the kernel has closed every descriptor once waitpid returns.
void kill_copy(const Copy& copy) {
  if (copy.pid <= 0) return;
  ::kill(copy.pid, SIGKILL);
  int status = 0;
  ::waitpid(copy.pid, &status, 0);
}

// What a second copy answers, in a child that ends at once.
char second_copy_answer(const fs::path& data_dir) {
  const Copy copy = start_taking_copy(data_dir);
  kill_copy(copy);
  return copy.state;
}

TEST(InstanceLock, OneCopyHoldsItAndAKillFreesIt) {
  TempDir tmp;
  const fs::path data_dir = tmp.path() / "data" / "com.kelvorsmods.app";
  const Copy first = start_taking_copy(data_dir);
  ASSERT_EQ(first.state, 'H');
  EXPECT_TRUE(fs::is_regular_file(data_dir / "instance.lock"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second_copy_answer(data_dir), 'A');
  EXPECT_EQ(read_file_bytes(data_dir / "instance.lock").value(), "");

  kill_copy(first);
  const Copy next = start_taking_copy(data_dir);
  EXPECT_EQ(next.state, 'H');  // at once: no stale lock after a kill -9
  EXPECT_EQ(second_copy_answer(data_dir), 'A');
  kill_copy(next);
}

// The relaunch's exec keeps the lock: the program it starts holds it while it runs, and the
// environment names the descriptor to it.
TEST(InstanceLock, IsKeptAcrossTheExecOfARelaunch) {
  TempDir tmp;
  const fs::path data_dir = tmp.path() / "data";
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t relaunched = ::fork();
  if (relaunched == 0) {
    ::close(ends[0]);
    if (take_instance_lock(data_dir).state != InstanceLockState::Held) ::_exit(3);
    hand_instance_lock_to_exec();
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    ::execl("/bin/sh", "sh", "-c", "printf '%s\\n' \"$KELVORS_MODS_LOCK_FD\"; exec sleep 120", nullptr);
    ::_exit(127);
  }
  ::close(ends[1]);
  std::string named;
  char c = 0;
  while (::read(ends[0], &c, 1) == 1 && c != '\n') named += c;
  ::close(ends[0]);
  ASSERT_FALSE(named.empty());
  // The named descriptor is the lock file, open in the exec'd program.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(relaunched) + "/fd/" + named, ec), data_dir / "instance.lock");
  EXPECT_EQ(second_copy_answer(data_dir), 'A');
  // The mark of an open window came down with it: the relaunched program opens its window.
  EXPECT_TRUE(holder_window_open(data_dir));

  kill_copy({relaunched, 'H'});
  EXPECT_EQ(second_copy_answer(data_dir), 'H');
}

// The program a relaunch starts takes the descriptor over when it is this data folder's lock file;
// anything else the variable names is left alone, and the lock is then taken as at any start.
TEST(InstanceLock, TakesOverOnlyTheLockFileItWasHandedDown) {
  TempDir tmp;
  const fs::path data_dir = tmp.path() / "data";
  fs::create_directories(data_dir);
  const fs::path other = tmp.path() / "other-file";
  ASSERT_TRUE(write_file(other, "kept").ok());
  struct Case {
    const char* what;
    std::function<std::string()> hand_down;  // in the child: answers the variable's value
    char expected;
    bool taken_over;  // the handed-down descriptor is the one that holds the lock
  };
  const auto lock_file_holding = [data_dir] {
    const int fd = ::open((data_dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX | LOCK_NB);
    ::dup2(fd, 9);
    ::close(fd);
    return std::string("9");
  };
  const std::vector<Case> cases = {
      {"the lock file, holding the lock", lock_file_holding, 'H', true},
      {"the lock file, not locked",
       [data_dir] {
         ::dup2(::open((data_dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600), 9);
         return std::string("9");
       },
       'H', true},
      {"another file",
       [other] {
         ::dup2(::open(other.c_str(), O_RDWR), 9);
         return std::string("9");
       },
       'H', false},
      {"standard error", [] { return std::string("2"); }, 'H', false},
      {"no number", [] { return std::string("nine"); }, 'H', false},
      {"a closed descriptor", [] { return std::string("57"); }, 'H', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Copy copy = start_copy([&] {
      ::setenv(std::string(kInstanceLockFdVariable).c_str(), c.hand_down().c_str(), 1);
      // A look before the lock is taken tells a relaunch from any other start, and keeps the variable.
      if (instance_lock_handed_down(data_dir) != c.taken_over) return 'P';
      if (::getenv(std::string(kInstanceLockFdVariable).c_str()) == nullptr) return 'L';
      const InstanceLock lock = take_instance_lock(data_dir);
      // The variable is gone for every child; a taken-over descriptor is closed on exec from now
      // on, another one left as it was.
      if (::getenv(std::string(kInstanceLockFdVariable).c_str()) != nullptr) return 'V';
      const int flags = ::fcntl(9, F_GETFD);
      if (c.taken_over && (flags < 0 || (flags & FD_CLOEXEC) == 0)) return 'C';
      if (!c.taken_over && flags >= 0 && (flags & FD_CLOEXEC) != 0) return 'T';
      return state_letter(lock.state);
    });
    EXPECT_EQ(copy.state, c.expected);
    EXPECT_EQ(second_copy_answer(data_dir), 'A');
    kill_copy(copy);
    EXPECT_EQ(read_file_bytes(other).value(), "kept");
  }

  // A handed-down lock file while another copy holds the lock: that copy keeps it.
  const Copy holder = start_taking_copy(data_dir);
  ASSERT_EQ(holder.state, 'H');
  const Copy late = start_copy([&] {
    ::dup2(::open((data_dir / "instance.lock").c_str(), O_RDWR), 9);
    ::setenv(std::string(kInstanceLockFdVariable).c_str(), "9", 1);
    return state_letter(take_instance_lock(data_dir).state);
  });
  EXPECT_EQ(late.state, 'A');
  kill_copy(late);
  kill_copy(holder);
}

// A holder that closes its window when the test writes a byte to `close`, and then writes one back.
struct ClosingCopy {
  Copy copy;
  int close = -1;
  int closed = -1;
};

ClosingCopy start_closing_copy(const fs::path& data_dir) {
  int to_copy[2];
  int from_copy[2];
  if (::pipe(to_copy) != 0 || ::pipe(from_copy) != 0) return {};
  ClosingCopy closing;
  closing.copy = start_copy([&] {
    const char letter = state_letter(take_instance_lock(data_dir).state);
    if (::fork() == 0) {  // the copy's window: closed on request, while the copy keeps the lock
      char byte = 0;
      if (::read(to_copy[0], &byte, 1) == 1) note_window_closed();
      (void)!::write(from_copy[1], &byte, 1);
      ::_exit(0);
    }
    return letter;
  });
  closing.close = to_copy[1];
  closing.closed = from_copy[0];
  ::close(to_copy[0]);
  ::close(from_copy[1]);
  return closing;
}

void close_window_of(const ClosingCopy& closing) {
  char byte = 'c';
  (void)!::write(closing.close, &byte, 1);
  (void)!::read(closing.closed, &byte, 1);
}

char wait_letter(EndingCopyWait wait) {
  switch (wait) {
    case EndingCopyWait::Taken: return 'T';
    case EndingCopyWait::WindowOpen: return 'W';
    case EndingCopyWait::StillHeld: return 'S';
  }
  return '?';
}

// A holder's window is open from the lock's taking until its window is closed; a start that finds
// the lock held by one whose window has closed waits for it, and holds the lock once it has ended.
TEST(InstanceLock, AStartWaitsForACopyWhoseWindowHasClosed) {
  TempDir tmp;
  const fs::path data_dir = tmp.path() / "data";
  EXPECT_TRUE(holder_window_open(data_dir));  // no lock file: nothing tells it is not running
  const ClosingCopy first = start_closing_copy(data_dir);
  ASSERT_EQ(first.copy.state, 'H');
  EXPECT_TRUE(holder_window_open(data_dir));
  close_window_of(first);
  EXPECT_FALSE(holder_window_open(data_dir));
  EXPECT_EQ(second_copy_answer(data_dir), 'A');  // the lock itself stays until the copy ends

  int rounds[2];
  ASSERT_EQ(::pipe(rounds), 0);
  LateCopy waiting = start_late_copy([&] {
    const EndingCopyWait wait = wait_for_ending_copy(data_dir, std::chrono::minutes(1), [&](std::chrono::milliseconds) {
      const char round = 'r';
      (void)!::write(rounds[1], &round, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    return wait_letter(wait);
  });
  // The copy ends once the waiting start is looking (its first round is over): the start takes the
  // lock, and holds it with its window open.
  char round = 0;
  ASSERT_EQ(::read(rounds[0], &round, 1), 1);
  kill_copy(first.copy);
  EXPECT_EQ(answer_of(waiting), 'T');
  EXPECT_EQ(second_copy_answer(data_dir), 'A');
  EXPECT_TRUE(holder_window_open(data_dir));
  kill_copy({waiting.pid, 'T'});
  ::close(rounds[0]);
  ::close(rounds[1]);
}

// The wait ends without the lock when the holder does not end within the limit, and when a copy
// with an open window holds the lock by the time of the next look.
TEST(InstanceLock, AWaitForAnEndingCopyEndsWhenItStaysOrAWindowOpens) {
  TempDir tmp;
  const fs::path data_dir = tmp.path() / "data";
  const ClosingCopy stays = start_closing_copy(data_dir);
  ASSERT_EQ(stays.copy.state, 'H');
  close_window_of(stays);
  const Copy given_up = start_copy([&] {
    return wait_letter(wait_for_ending_copy(data_dir, std::chrono::milliseconds(300),
                                            [](std::chrono::milliseconds r) { std::this_thread::sleep_for(r); }));
  });
  EXPECT_EQ(given_up.state, 'S');
  kill_copy(given_up);

  // Between two looks the ending copy ends and another start takes the lock with its window.
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  LateCopy waiting = start_late_copy([&] {
    bool first_round = true;
    return wait_letter(wait_for_ending_copy(data_dir, std::chrono::minutes(1), [&](std::chrono::milliseconds) {
      if (!first_round) return;
      first_round = false;
      ::kill(stays.copy.pid, SIGKILL);
      char taken = 0;
      (void)!::read(started[0], &taken, 1);
    }));
  });
  // The waiting start kills the ending copy (reaped here) and waits for the other start, which
  // takes the lock at once now.
  ::waitpid(stays.copy.pid, nullptr, 0);
  const Copy other = start_taking_copy(data_dir);
  ASSERT_EQ(other.state, 'H');
  const char taken = 't';
  (void)!::write(started[1], &taken, 1);
  EXPECT_EQ(answer_of(waiting), 'W');
  kill_copy({waiting.pid, 'W'});
  kill_copy(other);
  ::close(started[0]);
  ::close(started[1]);
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsSaidAndTheStartGoesOn) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp.path() / "a-file", "").ok());
  const fs::path data_dir = tmp.path() / "a-file" / "data";
  std::string problem;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    const InstanceLock lock = take_instance_lock(data_dir);
    const std::string answer = std::string(1, state_letter(lock.state)) + lock.problem;
    (void)!::write(ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  char bytes[512];
  for (ssize_t got; (got = ::read(ends[0], bytes, sizeof bytes)) > 0;) problem.append(bytes, static_cast<size_t>(got));
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(problem, "Ucould not lock " + (data_dir / "instance.lock").string() +
                         ": Not a directory (os error 20); another copy of the app could start beside this one");
}

}  // namespace
}  // namespace km
