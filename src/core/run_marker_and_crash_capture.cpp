/*
 * Records how a run ended and reads that record back at the next start. While running, a marker
 * file holds the version and process id; one left behind by a process that is gone means an
 * unclean exit. A crash goes one of two ways: record_panic builds its text with ordinary strings,
 * while the signal handler uses only a stack buffer and strings prepared by install_crash_capture.
 * Both claim the same flag first, so one crash is recorded per process, and the abort that follows
 * a panic cannot replace the panic's text.
 */
#include "core/run_marker_and_crash_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/core_texts.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/scrub.h"
#include "core/text.h"

namespace km {
namespace {

namespace fs = std::filesystem;

// Everything a handler needs, fixed at installation so the signal path allocates nothing.
struct CrashCapture {
  // The folder and version serve record_panic, which may allocate; the strings below serve the
  // signal path.
  fs::path dir;
  std::string version;
  std::string file;                         // the crash file's path
  std::string temp_file;                    // written first, then renamed over it
  std::vector<std::string> dirs_to_create;  // the crash folder and its parents, outermost first
  std::string signal_prefix;                // first two lines (no location) of a signal's crash text, scrubbed
};

// Set once and never freed afterwards, so a handler on any thread can use the pointer without a
// lock. Null means that nothing is installed.
std::atomic<CrashCapture*> g_capture{nullptr};
// Claimed by exchange, so when two threads crash together exactly one writes the record.
std::atomic<bool> g_recorded{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Indexed by signal number; only the entries of kFatalSignals are filled.
struct sigaction g_previous_actions[NSIG];

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "unknown signal";
  }
}

// Async-signal-safe helpers for the signal path.
void append(char* buffer, size_t capacity, size_t& used, const char* text) {
  while (*text && used + 1 < capacity) buffer[used++] = *text++;
}
// Digits come out lowest first and are copied backwards: 305 is stored as 5, 0, 3 and appended as
// "305". The do-while gives "0" for zero, and 24 places hold the 20 digits of the largest 64-bit
// value.
void append_decimal(char* buffer, size_t capacity, size_t& used, uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && used + 1 < capacity) buffer[used++] = digits[--n];
}
// A write may take only part of the data, so the loop goes on from where it stopped; a signal's
// interruption is retried.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Builds the record in a fixed stack buffer, because the heap may be locked or damaged when the
// signal arrives. The result has the layout of crash_text, with "fatal signal SIGSEGV", for
// example, as the message.
void record_signal_crash(int sig) {
  CrashCapture* capture = g_capture.load();
  if (capture == nullptr || g_recorded.exchange(true)) return;
  char text[1024];
  size_t used = 0;
  append(text, sizeof text, used, capture->signal_prefix.c_str());
  append(text, sizeof text, used, "fatal signal ");
  append(text, sizeof text, used, signal_name(sig));
  append(text, sizeof text, used, "\nat ");
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  append_decimal(text, sizeof text, used, now.tv_sec > 0 ? static_cast<uint64_t>(now.tv_sec) : 0);
  append(text, sizeof text, used, "\n");
  // Failures are ignored here: an existing folder is one of them, and a folder that is really
  // missing makes the open below fail.
  for (const auto& dir : capture->dirs_to_create) ::mkdir(dir.c_str(), 0777);
  // Whole or not at all, as record_panic writes it: a full disk leaves the record that was there,
  // and the failure is said.
  const int fd = ::open(capture->temp_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool written = fd >= 0 && write_all(fd, text, used) && ::fsync(fd) == 0;
  // Taken before close and unlink, which may overwrite errno.
  int error = written ? 0 : errno;
  if (fd >= 0 && ::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(capture->temp_file.c_str(), capture->file.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (written) return;
  if (fd >= 0) ::unlink(capture->temp_file.c_str());
  // Gives a constant, untranslated text without allocating, unlike strerror; null for an unknown
  // error number.
  const char* description = ::strerrordesc_np(error);
  (void)write_all(STDERR_FILENO, texts::kCrashNotRecorded.data(), texts::kCrashNotRecorded.size());
  if (description != nullptr) (void)write_all(STDERR_FILENO, description, std::strlen(description));
  (void)write_all(STDERR_FILENO, "\n", 1);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  record_signal_crash(sig);
  const char* name = signal_name(sig);
  (void)write_all(STDERR_FILENO, "Kelvor's Mods: fatal signal ", 28);
  (void)write_all(STDERR_FILENO, name, std::strlen(name));
  (void)write_all(STDERR_FILENO, "\n", 1);
  // The handling installed before ours runs next; then the process aborts.
  const struct sigaction& previous = g_previous_actions[sig];
  // The flag says which of the two handler fields was set, so the earlier handler is called with
  // the arguments it expects.
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
  }
  // With the default action back in place, the abort below ends the process instead of entering
  // this handler again, also when the signal being handled is SIGABRT itself.
  struct sigaction default_abort {};
  default_abort.sa_handler = SIG_DFL;
  sigemptyset(&default_abort.sa_mask);
  ::sigaction(SIGABRT, &default_abort, nullptr);
  std::abort();
}

// An uncaught exception is a panic whose message is the exception's own text; one that carries
// no text is an "unknown panic".
std::string describe_current_exception() {
  std::exception_ptr current = std::current_exception();
  if (!current) return std::string(texts::kUnknownPanic);
  try {
    // Rethrowing is the way to reach the exception's type; a thrown int, for example, lands in the
    // last catch.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(texts::kUnknownPanic);
  }
}

void on_terminate() {
  // Recorded before the earlier handler runs, since a terminate handler does not return. No throw
  // location is known here, so it stays empty.
  record_panic(describe_current_exception(), "");
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// The signal stack of one thread, released when the thread ends.
struct ThreadSignalStack {
  std::unique_ptr<char[]> memory;
  ThreadSignalStack() {
    const size_t size = 64 * 1024;
    memory.reset(new char[size]);
    stack_t stack{};
    stack.ss_sp = memory.get();
    stack.ss_size = size;
    // Empty memory tells the destructor that this thread has no stack of ours to switch off.
    if (::sigaltstack(&stack, nullptr) != 0) memory.reset();
  }
  ~ThreadSignalStack() {
    if (!memory) return;
    stack_t off{};
    // Switched off before the memory is released, which happens after this body; otherwise a late
    // signal would run on freed memory.
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
};

}  // namespace

std::string run_marker_text(std::string_view version, uint64_t pid) {
  return std::string(version) + " pid " + std::to_string(pid);
}

void write_run_marker(const fs::path& data_dir, std::string_view version) {
  // The error_code overload keeps a filesystem failure from throwing.
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  (void)write_file(data_dir / kRunMarkerFile, run_marker_text(version, static_cast<uint64_t>(::getpid())));
}

void remove_run_marker(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kRunMarkerFile, ec);
}

namespace {

// The file name of a process's executable, as /proc names it; empty when it cannot be read (no such
// process, a zombie, another user's process).
std::string executable_name_of(const std::string& proc_entry) {
  std::error_code ec;
  std::string target = fs::read_symlink("/proc/" + proc_entry + "/exe", ec).string();
  if (ec) return {};
  // An executable replaced on disk since it started (a rebuild, an update) is still the program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return fs::path(target).filename().string();
}

}  // namespace

bool marker_names_running_copy(std::string_view marker) {
  const std::string_view text = trim_unicode(marker);
  // The last " pid " counts, so a version containing those words does no harm. In "1.2 pid 4711"
  // it is found at 3, and the digits start at 8.
  const size_t at = text.rfind(" pid ");
  if (at == std::string_view::npos) return false;
  const std::string_view digits = text.substr(at + 5);
  // At most nine digits keep stoul in range, and the digit test shuts out the signs and spaces
  // that stoul would accept, as well as slashes in the /proc path.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const std::string pid(digits);
  if (std::stoul(pid) == 0) return false;
  const std::string named = executable_name_of(pid);
  // Without the test for empty, two names that cannot be read would count as equal.
  return !named.empty() && named == executable_name_of("self");
}

std::optional<LastCrash> check_last_crash(const fs::path& data_dir) {
  auto crash = read_file_bytes(data_dir / kLastCrashFile);
  if (crash.ok() && is_valid_utf8(*crash)) {
    return LastCrash{"panic", scrub_user_name(trim_unicode(*crash))};
  }
  for (const std::string_view name : {kRunMarkerFile, kUnansweredUncleanExitFile}) {
    auto marker = read_file_bytes(data_dir / name);
    // Moves on to the kept record instead of returning, so a copy running now does not hide an
    // earlier unclean exit that is still unanswered.
    if (name == kRunMarkerFile && marker.ok() && marker_names_running_copy(*marker)) continue;
    if (marker.ok() && is_valid_utf8(*marker)) {
      return LastCrash{"unclean", scrub_user_name(texts::unclean_exit_sentence(trim_unicode(*marker)))};
    }
  }
  return std::nullopt;
}

void keep_unclean_exit_record(const fs::path& data_dir) {
  auto marker = read_file_bytes(data_dir / kRunMarkerFile);
  // Leaving here keeps an older unclean-exit.txt as it is. Once write_run_marker has run, the
  // marker names this very process and nothing would be kept, so this call has to come first.
  if (!marker.ok() || !is_valid_utf8(*marker) || marker_names_running_copy(*marker)) return;
  (void)write_file(data_dir / kUnansweredUncleanExitFile, *marker);
}

void remove_unclean_exit_record(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kUnansweredUncleanExitFile, ec);
}

std::string crash_text(std::string_view version, std::string_view location, std::string_view message,
                       uint64_t seconds) {
  std::string text;
  text += texts::kProductName;
  text += " ";
  text += version;
  text += " on ";
  text += platform::kOsName;
  text += " ";
  text += platform::kArch;
  text += "\npanicked at ";
  text += location;
  text += "\n";
  text += message;
  text += "\nat ";
  text += std::to_string(seconds);
  text += "\n";
  return text;
}

void install_crash_capture(const fs::path& crash_dir, std::string_view version) {
  auto* capture = new CrashCapture;  // kept for the rest of the process
  capture->dir = crash_dir;
  capture->version = std::string(version);
  capture->file = (crash_dir / kLastCrashFile).string();
  // In the same folder as the final file, so the rename stays within one filesystem and replaces
  // the old record in one step.
  capture->temp_file = capture->file + ".new";
  // Collects each prefix of the path, since mkdir makes one level at a time: /a/b gives "/", "/a"
  // and "/a/b".
  fs::path partial;
  for (const auto& part : crash_dir) {
    partial /= part;
    capture->dirs_to_create.push_back(partial.string());
  }
  // Cut from a real crash_text with empty fields, so both kinds of record share their opening
  // lines.
  const std::string full = crash_text(version, "", "", 0);
  // Up to and including the line break after "panicked at ".
  const std::string prefix = full.substr(0, full.find('\n', full.find('\n') + 1) + 1);
  // Scrubbed now because scrub_user_name builds a string, which the handler must not do.
  capture->signal_prefix = scrub_user_name(prefix);
  CrashCapture* expected = nullptr;
  // Published before any handler is set, so a handler finds the capture ready. A second call stops
  // here; going on would save our own handlers as the previous ones and make them call themselves.
  if (!g_capture.compare_exchange_strong(expected, capture)) {
    delete capture;  // installed already
    return;
  }

  g_previous_terminate = std::set_terminate(on_terminate);
  // Covers the calling thread only, as an alternate signal stack belongs to one thread.
  install_thread_crash_stack();
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK lets the handler run when the normal stack is used up; SA_SIGINFO supplies the
    // details passed on to an earlier handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &g_previous_actions[sig]);
  }
}

void install_thread_crash_stack() {
  // Built on a thread's first call and destroyed when that thread ends; further calls change
  // nothing.
  thread_local ThreadSignalStack stack;
  (void)stack;
}

bool record_panic(std::string_view message, std::string_view location) {
  CrashCapture* capture = g_capture.load();
  if (capture == nullptr || g_recorded.exchange(true)) return false;
  const std::string text = scrub_user_name(crash_text(capture->version, location, message, unix_seconds_now()));
  std::error_code ec;
  fs::create_directories(capture->dir, ec);
  // Whole or not at all: a full disk leaves the record that was there, never an empty one.
  if (Status written = write_file_atomically(capture->dir / kLastCrashFile, text); !written.ok()) {
    std::fprintf(stderr, "%s%s\n", std::string(texts::kCrashNotRecorded).c_str(), written.error().c_str());
    std::fflush(stderr);
  }
  // True means that this call claimed the record, even when writing it failed.
  return true;
}

void fatal(std::string_view message, std::source_location where) {
  const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line());
  record_panic(message, location);
  const std::string report = texts::panic_report(location, message);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // With the capture installed, this raises SIGABRT into on_fatal_signal, which finds the crash
  // already recorded and leaves the file alone.
  std::abort();
}

}  // namespace km
