// The one way the application starts a child process (the companion, Python probes, `ps`): on
// posix_spawn, in a process group of its own, with default signal dispositions and an empty signal
// mask (so an ignored SIGTERM inherited from whoever started the application never forces the kill
// path), standard input from /dev/null, standard output and error to /dev/null, a file or a pipe,
// every descriptor from 3 up closed, an optional working folder and the application's environment
// with overrides that replace existing entries. Waits are for one process id only.
//
// Every child started here stands in one table of the process from its start until it is reaped;
// end_every_child() ends them all (each by its group and its id) before the process ends, so no
// child outlives the program, however long it hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace km {

enum class ChildOutput { Null, File, Pipe };

struct SpawnSpec {
  std::string program;                 // a path, or a name looked up on PATH
  bool search_path = true;             // false: `program` is always a path, a bare name included
  std::vector<std::string> arguments;  // after the program itself (argv[0] is the program)
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child, replacing
  std::optional<std::filesystem::path> working_folder;
  ChildOutput output = ChildOutput::Null;  // standard output
  ChildOutput errors = ChildOutput::Null;  // standard error
  int output_file = -1;                    // the descriptor for ChildOutput::File
};

// How a process ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled, Other };
  Kind kind = Kind::Other;
  int value = 0;  // the exit code, or the signal number
  static ExitStatus from_wait_status(int status);
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Dropping it closes its pipe and nothing else: the process is neither signalled
// nor reaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int output_pipe) : pid_(pid), output_pipe_(output_pipe) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read end of the standard output pipe (ChildOutput::Pipe), else -1.
  int output_pipe() const { return output_pipe_; }
  bool reaped() const { return reaped_; }

  // Without blocking: none while it runs; its end once it has ended (reaped then). An error of the
  // wait itself is answered as an error text.
  Result<std::optional<ExitStatus>> try_wait();
  // Without blocking and without reaping: whether the process has ended. The process id stays
  // taken (and so does its group id) until the child is reaped.
  Result<bool> has_ended();
  // Blocks until it has ended and reaps it.
  Result<ExitStatus> wait();
  // Waits at most `limit`; none when it still runs then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Kills the child's whole group and the child, then reaps it.
  void kill_group_and_reap();

 private:
  void close_pipe();
  pid_t pid_ = -1;
  int output_pipe_ = -1;
  bool reaped_ = false;
};

// Every signal the companion's supervision sends goes through one seam, so tests can record that
// none was sent to a process that must be left alone. Each call answers 0 or the errno of the
// failure.
class ProcessSignals {
 public:
  virtual ~ProcessSignals() = default;
  virtual int to_process(pid_t pid, int signal);
  virtual int to_group(pid_t group, int signal);
  // Through a process descriptor: reaches exactly the process it was opened for, never a later
  // process that reuses its id.
  virtual int to_pidfd(int pidfd, int signal);
};

// A descriptor for a process (pidfd_open); -1 when it cannot be had.
int open_process_descriptor(pid_t pid);
// True while the process behind the descriptor has not ended.
bool process_descriptor_alive(int pidfd);

// Starts the child and enters it in the table of children; the error is the system's own text for
// the failure (for example "No such file or directory"), or kNoChildWhileQuitting once
// end_every_child() has run.
Result<ChildProcess> spawn_process(const SpawnSpec& spec);

// From now on (`on`), or no more, every child that spawn_process starts also ends with SIGKILL when
// the thread that started it ends, the whole process with it however it ends (a SIGKILL
// included): the parent-death signal, which a posix_spawn cannot set, so such a child is started
// by fork and exec, the same way in every other respect. A child's own children are not reached.
// For a process whose children are started on threads that last as long as it does (the self-test).
void set_children_end_with_parent(bool on);

// Ends every child started through spawn_process and not yet reaped, whatever it does: SIGKILL to
// its process group and to itself. From then on no child is started. A start under way when it
// runs is waited for at most `start_limit`, and its child ends as soon as it is there. Async-signal
// safety is not needed: it runs on the thread that ends the process, just before _Exit or exec.
void end_every_child(std::chrono::milliseconds start_limit = std::chrono::milliseconds(1000));

// Observation point for tests (see the README's "Where a change goes"): the process ids of the
// table of children now. Nothing in the application reads it.
std::vector<pid_t> children_in_table();

// What a bounded run produced.
struct CapturedRun {
  ExitStatus status;
  std::string output;
};

// Runs the child to its end with standard output captured (a pipe replaces whatever `output` the
// SpawnSpec names). None when it cannot start, or when it has not ended within `limit`: it is then
// killed with its group and reaped, and `timed_out` (when given) is set.
std::optional<CapturedRun> run_captured(SpawnSpec spec, std::chrono::milliseconds limit, bool* timed_out = nullptr);

}  // namespace km
