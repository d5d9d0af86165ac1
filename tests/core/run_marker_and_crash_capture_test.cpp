#include "core/run_marker_and_crash_capture.h"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/executor.h"
#include "core/files.h"
#include "core/thread_pool_executor.h"
#include "support/temp_dir.h"

namespace km {
namespace {

using km::testing::ScopedEnv;
using km::testing::TempDir;

TEST(RunMarker, HoldsVersionAndPidWithoutLineBreak) {
  EXPECT_EQ(run_marker_text("0.1.23", 4242), "0.1.23 pid 4242");
  EXPECT_EQ(run_marker_text("0.1.23", 4242).size(), 15u);

  TempDir tmp;
  const auto data_dir = tmp.path() / "a" / "b";  // missing parents are created
  write_run_marker(data_dir, "0.1.23");
  auto bytes = read_file_bytes(data_dir / "running.marker");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, "0.1.23 pid " + std::to_string(::getpid()));

  remove_run_marker(data_dir);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "running.marker"));
  remove_run_marker(data_dir);  // a missing marker is fine
}

TEST(RunMarker, WriteOverAFolderIsIgnored) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "running.marker");
  write_run_marker(tmp.path(), "0.1.23");  // must not throw or crash
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "running.marker"));
}

struct CrashCheckCase {
  const char* name;
  std::optional<std::string> crash;   // last-crash.txt
  std::optional<std::string> marker;  // running.marker
  std::optional<LastCrash> expected;
};

TEST(CrashCheck, ReadsTheFilesLeftBehind) {
  ScopedEnv home("HOME", "/home/kelvortester");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv username("USERNAME", std::nullopt);
  ScopedEnv user("USER", "kelvortester");
  const std::string four_lines = "Kelvor's Mods 0.1.23 on linux x86_64\npanicked at src/x.cpp:7\nboom\nat 1700000000\n";
  const std::vector<CrashCheckCase> cases = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"crash text wins over the marker", four_lines, "0.1.23 pid 4242",
       LastCrash{"panic", "Kelvor's Mods 0.1.23 on linux x86_64\npanicked at src/x.cpp:7\nboom\nat 1700000000"}},
      {"empty crash file", "", std::nullopt, LastCrash{"panic", ""}},
      {"crash text trimmed (Unicode white space)", "\u00a0 boom \n\u2003", std::nullopt, LastCrash{"panic", "boom"}},
      {"invalid UTF-8 crash falls through to the marker", std::string("bad \xff\xfe"), "0.1.23 pid 4242",
       LastCrash{"unclean", "The app did not close normally last time (run marker: 0.1.23 pid 4242)."}},
      {"invalid UTF-8 crash, no marker", std::string("\xc3"), std::nullopt, std::nullopt},
      {"marker trimmed inside the sentence", std::nullopt, "  0.1.23 pid 4242 \n",
       LastCrash{"unclean", "The app did not close normally last time (run marker: 0.1.23 pid 4242)."}},
      {"invalid UTF-8 marker", std::nullopt, std::string("\xff"), std::nullopt},
      {"crash text scrubbed", "panicked at /home/kelvortester/src/x.cpp:7\nopened /Users/kelvortester/y", std::nullopt,
       LastCrash{"panic", "panicked at ~/src/x.cpp:7\nopened /Users/~/y"}},
      {"marker sentence scrubbed", std::nullopt, "/home/kelvortester pid 1",
       LastCrash{"unclean", "The app did not close normally last time (run marker: ~ pid 1)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.crash) {
      ASSERT_TRUE(write_file(tmp.path() / "last-crash.txt", *c.crash).ok());
    }
    if (c.marker) {
      ASSERT_TRUE(write_file(tmp.path() / "running.marker", *c.marker).ok());
    }
    EXPECT_EQ(check_last_crash(tmp.path()), c.expected);
    // The check changes neither file.
    EXPECT_EQ(std::filesystem::exists(tmp.path() / "last-crash.txt"), c.crash.has_value());
    EXPECT_EQ(std::filesystem::exists(tmp.path() / "running.marker"), c.marker.has_value());
  }
}

// The kept marker of an unanswered unclean exit counts only when neither file of a later run is
// there; keeping copies the marker as it is, removing deletes only the kept copy.
TEST(CrashCheck, TheKeptMarkerOfAnUnansweredUncleanExitComesLast) {
  TempDir tmp;
  const auto sentence = [](const std::string& marker) {
    return LastCrash{"unclean", "The app did not close normally last time (run marker: " + marker + ")."};
  };
  ASSERT_TRUE(write_file(tmp.path() / "running.marker", "0.1.21 pid 5").ok());
  keep_unclean_exit_record(tmp.path());
  EXPECT_EQ(read_file_bytes(tmp.path() / "unclean-exit.txt").value(), "0.1.21 pid 5");
  ASSERT_TRUE(write_file(tmp.path() / "running.marker", "0.1.22 pid 6").ok());
  EXPECT_EQ(check_last_crash(tmp.path()), sentence("0.1.22 pid 6"));
  remove_run_marker(tmp.path());
  EXPECT_EQ(check_last_crash(tmp.path()), sentence("0.1.21 pid 5"));
  ASSERT_TRUE(write_file(tmp.path() / "last-crash.txt", "boom").ok());
  EXPECT_EQ(check_last_crash(tmp.path()), (LastCrash{"panic", "boom"}));
  std::filesystem::remove(tmp.path() / "last-crash.txt");
  remove_unclean_exit_record(tmp.path());
  EXPECT_EQ(check_last_crash(tmp.path()), std::nullopt);
}

// A process started for the marker check, ended and reaped when the case is done.
class MarkerProcess {
 public:
  // A child of this program (the same executable) when `program` is null, else `program` run.
  explicit MarkerProcess(const char* program) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (program != nullptr) ::execl(program, program, "120", nullptr);
      for (;;) ::pause();
    }
    // Until the exec has happened, the child is still this program.
    if (program != nullptr) {
      for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
        if (exe.filename() == std::filesystem::path(program).filename()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~MarkerProcess() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A marker whose process runs now and is this program belongs to a running copy, not to an
// unclean exit: it is neither offered nor kept. One of another program, or of a process that has
// ended, is an unclean exit as before.
TEST(CrashCheck, AMarkerOfARunningCopyOfThisProgramIsNoUncleanExit) {
  struct Case {
    const char* what;
    std::function<pid_t()> pid;
    bool unclean;
  };
  MarkerProcess copy(nullptr);
  MarkerProcess other("/bin/sleep");
  MarkerProcess ended(nullptr);
  ended.end();
  const std::vector<Case> cases = {
      {"this very process", [] { return ::getpid(); }, false},
      {"another copy of this program", [&] { return copy.pid(); }, false},
      {"a process of another program", [&] { return other.pid(); }, true},
      {"a process that has ended", [&] { return ended.pid(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string marker = run_marker_text("0.1.23", static_cast<uint64_t>(c.pid()));
    ASSERT_TRUE(write_file(tmp.path() / "running.marker", marker).ok());
    EXPECT_EQ(marker_names_running_copy(marker), !c.unclean);
    const auto expected =
        c.unclean ? std::optional<LastCrash>(
                        LastCrash{"unclean", "The app did not close normally last time (run marker: " + marker + ")."})
                  : std::nullopt;
    EXPECT_EQ(check_last_crash(tmp.path()), expected);
    keep_unclean_exit_record(tmp.path());
    EXPECT_EQ(std::filesystem::exists(tmp.path() / "unclean-exit.txt"), c.unclean);
  }
  for (const char* text : {"0.1.23 pid ", "0.1.23 pid 0", "0.1.23", "0.1.23 pid 12x", ""})
    EXPECT_FALSE(marker_names_running_copy(text)) << text;
}

TEST(CrashCheck, AFolderInPlaceOfTheCrashFileCountsAsAbsent) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "last-crash.txt");
  ASSERT_TRUE(write_file(tmp.path() / "running.marker", "0.1.23 pid 9").ok());
  EXPECT_EQ(check_last_crash(tmp.path()),
            (LastCrash{"unclean", "The app did not close normally last time (run marker: 0.1.23 pid 9)."}));
}

TEST(CrashText, HasFourLines) {
  EXPECT_EQ(crash_text("0.1.23", "src/a.cpp:12", "two\nlines", 99),
            "Kelvor's Mods 0.1.23 on linux x86_64\npanicked at src/a.cpp:12\ntwo\nlines\nat 99\n");
  EXPECT_EQ(crash_text("0.1.23", "", "unknown panic", 0),
            "Kelvor's Mods 0.1.23 on linux x86_64\npanicked at \nunknown panic\nat 0\n");
}

// Death tests re-run the test binary, so the crash folder must be the same path in both processes.
std::filesystem::path death_dir(const char* name) {
  // The user id keeps runs of different users apart in a shared temporary folder.
  auto dir = std::filesystem::temp_directory_path() / ("km-core-death-" + std::to_string(::getuid()) + "-" + name);
  return dir;
}

const char* const kCrashFormat =
    "Kelvor's Mods 0\\.1\\.23 on linux x86_64\n"
    "panicked at [^\n]*run_marker_and_crash_capture_test\\.cpp:[0-9]+\n"
    "worker gave up\n"
    "at [0-9]+\n";

// Each call keeps a frame the compiler cannot drop, so the recursion runs the stack out. The flag
// is never cleared; being volatile, it is read on every call, so the compiler sees an end.
volatile bool keep_recursing = true;
[[gnu::noinline]] int run_out_of_stack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (!keep_recursing) return frame[0];
  return run_out_of_stack(depth + 1) + frame[0];
}

// One kind of fatal error, raised once the capture is installed: the process aborts, the standard
// error shows `report`, and last-crash.txt is the four lines `crash` matches.
struct FatalCase {
  const char* name;   // also names the crash folder
  const char* below;  // a path below that folder the capture must create, or ""
  void (*raise_it)();
  const char* report;  // a pattern the standard error must contain
  const char* crash;
};

const FatalCase kFatalCases[] = {
    {"FatalOnAWorkerThread", ".local/share/com.kelvorsmods.app",
     [] {
       std::thread worker([] { fatal("worker gave up"); });
       worker.join();
     },
     "panicked at .*run_marker_and_crash_capture_test\\.cpp:[0-9]+:\nworker gave up", kCrashFormat},
    {"StackOverflowOnAPoolThread", "",
     [] {
       ThreadPoolExecutor pools([](std::function<void()> work) { work(); });
       run_blocking(pools, [] { return run_out_of_stack(0); });
     },
     "fatal signal SIGSEGV",
     "Kelvor's Mods 0\\.1\\.23 on linux x86_64\npanicked at \nfatal signal SIGSEGV\nat [0-9]+\n"},
    {"UncaughtException", "", [] { std::thread([] { throw std::runtime_error("bad state"); }).join(); }, "",
     "Kelvor's Mods 0\\.1\\.23 on linux x86_64\npanicked at \nbad state\nat [0-9]+\n"},
    {"ExceptionWithoutText", "", [] { std::thread([] { throw 42; }).join(); }, "",
     "Kelvor's Mods 0\\.1\\.23 on linux x86_64\npanicked at \nunknown panic\nat [0-9]+\n"},
    {"FatalSignal", "", [] { std::raise(SIGSEGV); }, "fatal signal SIGSEGV",
     "Kelvor's Mods 0\\.1\\.23 on linux x86_64\npanicked at \nfatal signal SIGSEGV\nat [0-9]+\n"},
};

class CrashCaptureKindDeathTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(CrashCaptureKindDeathTest, IsRecordedAndTheProcessAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase& c = GetParam();
  const auto root = death_dir(c.name);
  const auto dir = *c.below ? root / c.below : root;
  std::filesystem::remove_all(root);
  EXPECT_EXIT(
      {
        install_crash_capture(dir, "0.1.23");
        c.raise_it();
      },
      ::testing::KilledBySignal(SIGABRT), c.report);
  auto text = read_file_bytes(dir / "last-crash.txt");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_TRUE(std::regex_match(*text, std::regex(c.crash))) << *text;
  const uint64_t seconds = std::stoull(text->substr(text->rfind("at ") + 3));
  EXPECT_GT(seconds, 1600000000u);
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashCaptureKindDeathTest, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// The handling installed before the capture, which the capture runs on every SIGABRT: the first
// one (the panic of the worker, recorded by now) wakes the main thread and keeps the worker here,
// so the process lives on until the main thread's own panic aborts it.
sem_t g_first_panic_recorded;
std::atomic<bool> g_first_abort_seen{false};

void hold_the_first_abort(int) {
  if (g_first_abort_seen.exchange(true)) return;
  sem_post(&g_first_panic_recorded);
  for (;;) ::pause();
}

// Waits for the first panic to have been recorded; false after two minutes without it.
bool first_panic_recorded() {
  struct timespec limit {};
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 120;
  while (sem_timedwait(&g_first_panic_recorded, &limit) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

TEST(CrashCaptureDeathTest, OnlyTheFirstPanicIsRecordedAndItIsScrubbed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv home("HOME", "/home/kelvortester");
  const auto dir = death_dir("once");
  std::filesystem::remove_all(dir);
  EXPECT_EXIT(
      {
        sem_init(&g_first_panic_recorded, 0, 0);
        std::signal(SIGABRT, hold_the_first_abort);
        install_crash_capture(dir, "0.1.23");
        std::thread([] { fatal("cannot read /home/kelvortester/settings.json"); }).detach();
        if (!first_panic_recorded()) std::fputs("the first panic never reached its abort\n", stderr);
        fatal("second panic");
      },
      ::testing::KilledBySignal(SIGABRT),
      // Both panics ran, the second after the first was recorded.
      "panicked at [^\n]*:\ncannot read /home/kelvortester/settings\\.json\n.*panicked at [^\n]*:\nsecond panic\n");
  auto text = read_file_bytes(dir / "last-crash.txt");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find("\ncannot read ~/settings.json\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("second panic"), std::string::npos) << *text;
  std::filesystem::remove_all(dir);
}

// On a disk that takes no more bytes (here a file size limit of 16 bytes, fewer than a record
// needs), a crash's record is whole or absent: a signal's and a panic's alike leave the record an
// earlier crash left as it was, make none where there was none, leave nothing half-written beside
// it, and say that the crash could not be recorded.
TEST(CrashCaptureDeathTest, ARecordThatCannotBeWrittenWholeLeavesTheOneThatWasThere) {
  struct Case {
    const char* name;
    void (*raise_it)();
    bool earlier;  // an earlier crash's record is there
  };
  const Case cases[] = {
      {"full-signal-earlier", [] { std::raise(SIGSEGV); }, true},
      {"full-signal-none", [] { std::raise(SIGSEGV); }, false},
      {"full-panic-earlier", [] { fatal("the disk is full"); }, true},
      {"full-panic-none", [] { fatal("the disk is full"); }, false},
  };
  const std::string earlier = "Kelvor's Mods 0.1.22 on linux x86_64\npanicked at \nan earlier crash\nat 1700000000\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = death_dir(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.earlier) {
      ASSERT_TRUE(write_file(dir / "last-crash.txt", earlier).ok());
    }
    // Its standard error is a pipe, which the size limit does not touch.
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(said[1], STDERR_FILENO);
      ::close(said[0]);
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = 16;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, SIG_IGN);
      install_crash_capture(dir, "0.1.23");
      c.raise_it();
      ::_exit(0);
    }
    ::close(said[1]);
    std::string heard;
    char bytes[256];
    for (ssize_t got; (got = ::read(said[0], bytes, sizeof bytes)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      heard.append(bytes, static_cast<size_t>(got));
    }
    ::close(said[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(heard.find("Kelvor's Mods: the crash could not be recorded: File too large"), std::string::npos) << heard;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, c.earlier ? std::vector<std::string>{"last-crash.txt"} : std::vector<std::string>{});
    if (c.earlier) {
      auto text = read_file_bytes(dir / "last-crash.txt");
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(*text, earlier);
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(CrashCaptureDeathTest, WithoutTheCaptureFatalStillAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("no capture"), ::testing::KilledBySignal(SIGABRT), "no capture");
  EXPECT_FALSE(record_panic("not installed", "x:1"));
}

}  // namespace
}  // namespace km
