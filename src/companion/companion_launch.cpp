/*
 * Starts companions as child processes and finds out whether one is already running, from the
 * child table or from a pid file left by an earlier run. A launch checks both, settles on a free
 * port, rotates the log, spawns the program, then records the pid file, the child and its page.
 * Polling undoes those records when the child ends and keeps its exit with the log's tail. The
 * manager's tables are shared and each has its own mutex, while the launch lock of a mod keeps its
 * starts and stops apart. Functions ending in "_holding_lock" expect the caller to own that lock.
 */
#include "companion/companion_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "companion/companion_files.h"
#include "companion/companion_stop.h"
#include "companion/companion_texts.h"
#include "companion/local_client.h"
#include "companion/python_discovery.h"
#include "core/files.h"
#include "core/text.h"

namespace km {

namespace fs = std::filesystem;

namespace {

// The system's largest process id.
uint64_t pid_maximum() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  uint64_t value = 0;
  if (in >> value && value > 0) return value;
  // Used when the limit cannot be read; it is the highest one 64-bit Linux allows.
  return 4'194'304;
}

// The first line of the pid file as an unsigned 32-bit number ("+" allowed).
std::optional<uint64_t> read_pid_line(std::string_view text) {
  // The launcher writes the pid on the first line and the page on the second, so the rest of the
  // file is ignored here.
  std::string_view line = text.substr(0, text.find('\n'));
  line = trim_unicode(line);
  if (line.starts_with("+")) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so a long row of digits is refused well before 64 bits could
    // overflow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// A log line as the tail keeps it; none for a blank one.
std::optional<std::string> next_log_line(std::string_view line) {
  line = trim_unicode_end(line);
  if (line.empty()) return std::nullopt;
  size_t end = 0;
  int count = 0;
  // Counts characters, not bytes: the inner loop steps over UTF-8 continuation bytes, so the cut
  // never splits a character. A line of 301 letters keeps 300 and gets "..."; one of exactly 300
  // stays as it is.
  while (end < line.size() && count < 300) {
    ++end;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
    ++count;
  }
  if (end >= line.size()) return std::string(line);
  return std::string(line.substr(0, end)) + "...";
}

}  // namespace

bool plausible_companion_pid(uint64_t pid) {
  // The last bound holds whatever the system file says and keeps the cast to the signed pid_t
  // positive.
  if (pid < 2 || pid > pid_maximum() || pid > 0x7FFFFFFFull) return false;
  const auto as_pid = static_cast<pid_t>(pid);
  // The id of our own process group is refused as well, since its leader may be the process that
  // started us.
  return as_pid != ::getpid() && as_pid != ::getpgrp();
}

LastExit exit_record(const ExitStatus& status) {
  using namespace companion_texts;
  // Only an exit with code 0 sets the final flag. The log tail is not filled in here;
  // poll_companion_child adds it.
  switch (status.kind) {
    case ExitStatus::Kind::Exited:
      if (status.value == 0) return LastExit{std::string(kClosedByItself), {}, true};
      return LastExit{exited_with_code(status.value), {}, false};
    case ExitStatus::Kind::Signaled: {
      std::string_view suffix;
      switch (status.value) {
        case SIGABRT: suffix = kAborted; break;
        case SIGKILL: suffix = kKilled; break;
        case SIGBUS:
        case SIGSEGV: suffix = kCrashed; break;
        case SIGTERM: suffix = kToldToQuit; break;
        // Other signals keep an empty suffix, so the text is made from the number alone.
        default: break;
      }
      return LastExit{stopped_by_signal(status.value, suffix), {}, false};
    }
    case ExitStatus::Kind::Other: break;
  }
  return LastExit{std::string(kEnded), {}, false};
}

std::vector<std::string> read_log_tail(const fs::path& log, size_t lines) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  // Only the last 64 KiB are read, which bounds the work on a large log. The window can open in
  // the middle of a line or character, so the first line may be partial and the bytes go through a
  // lossy UTF-8 conversion.
  constexpr std::streamoff kWindow = 65536;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size >= kWindow) {
    // A log of 70000 bytes is read from offset 4464.
    in.seekg(size - kWindow);
  } else {
    in.seekg(0);
  }
  if (!in) {
    // A failed stream ignores reads until its state is cleared; after that the log is read from
    // the start.
    in.clear();
    in.seekg(0);
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    // Text after the last newline still counts as a line. When the log ends in a newline this last
    // piece is empty and next_log_line drops it.
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (auto keep = next_log_line(line)) kept.push_back(std::move(*keep));
    if (last) break;
    start = end + 1;
  }
  // Blank lines are gone by now, so the limit counts lines with content, and the newest ones stay.
  if (kept.size() > lines) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(lines));
  return kept;
}

Result<ChildProcess> spawn_companion_child(Result<ChildProcess> started) {
  // Only the error is reworded for the user; a started child passes through unchanged.
  if (!started.ok()) return err(companion_texts::could_not_start(started.error()));
  return started;
}

// True only while a child in the table is still running. On its end this call also does the
// cleanup, so the caller needs no separate step.
bool poll_companion_child(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id) {
  const std::string id(mod_id);
  std::optional<ExitStatus> ended;
  {
    std::unique_lock lock(manager.children.mutex);
    auto found = manager.children.value.find(id);
    if (found == manager.children.value.end()) return false;
    auto status = found->second.try_wait();
    if (!status.ok()) {
      // A child whose state cannot be read is dropped without an exit record; its page and pid
      // file are left as they are.
      manager.children.value.erase(found);
      return false;
    }
    const std::optional<ExitStatus>& exited = *status;
    if (!exited) return true;
    ended = *exited;
    // Erased under the same lock that saw the end, so of two callers polling at once only one
    // records the exit. The lock is released before the log is read.
    manager.children.value.erase(found);
  }
  LastExit exit = exit_record(*ended);
  {
    std::lock_guard lock(manager.last_exits.mutex);
    exit.tail = read_log_tail(companion_log_path(data_dir, mod_id), manager.timings().exit_tail_lines);
    manager.last_exits.value[id] = std::move(exit);
  }
  {
    std::lock_guard lock(manager.pages.mutex);
    // The page may carry a moved port, which means nothing once the process is gone.
    manager.pages.value.erase(id);
  }
  remove_quietly(companion_pid_path(data_dir, mod_id));
  return false;
}

bool command_line_is_companion(std::string_view command_line, const fs::path& data_dir, std::string_view mod_id,
                               std::string_view module) {
  // Matches the Python form: module "srv" is found in "python3 -m srv --port 8766". A platform
  // build has no module argument and is recognised by its install path below.
  if (command_line.find("-m " + std::string(module)) != std::string_view::npos) return true;
  return command_line.find(companion_path(data_dir, mod_id).string()) != std::string_view::npos;
}

std::optional<std::string> process_command_line(const CompanionManager& manager, uint32_t pid, bool* timed_out) {
  SpawnSpec ps;
  ps.program = manager.config.tools.ps;
  // "command=" with nothing after it suppresses the header, so the output is the command line
  // alone, or empty when no such process exists.
  ps.arguments = {"-o", "command=", "-p", std::to_string(pid)};
  auto run = run_captured(ps, manager.timings().ps_limit, timed_out);
  if (!run) return std::nullopt;  // could not run, or hung and was killed
  std::string text(trim_unicode(utf8_lossy(run->output)));
  if (text.empty()) return std::nullopt;
  return text;
}

PidFileCompanion find_pid_file_companion(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id,
                                         std::string_view module, bool fresh) {
  const std::string id(mod_id);
  // A fresh check skips the cached answer but still stores its own result below.
  if (!fresh) {
    std::lock_guard lock(manager.ps_cache.mutex);
    auto found = manager.ps_cache.value.find(id);
    // An answer as old as the limit is no longer used. Negative answers are cached too.
    if (found != manager.ps_cache.value.end() &&
        whole_seconds_between(found->second.checked_at, manager.now()) < manager.timings().pid_check_cache.count()) {
      return PidFileCompanion{found->second.running, found->second.pid};
    }
  }
  const fs::path pid_file = companion_pid_path(data_dir, mod_id);
  PidFileCompanion answer;
  // Wrapped in a lambda so that each early return still reaches the cache update below, with "not
  // running" as the default answer.
  [&] {
    auto text = read_file_bytes(pid_file);
    if (!text.ok() || !is_valid_utf8(*text)) return;
    auto number = read_pid_line(*text);
    if (!number) return;  // not a number: the file is left in place
    // Only a process id that can be another process is probed; 0, 1, values that wrap negative and
    // this application itself would reach whole groups or ourselves.
    if (!plausible_companion_pid(*number) || manager.config.signals->to_process(static_cast<pid_t>(*number), 0) != 0) {
      remove_quietly(pid_file);
      return;
    }
    const auto pid = static_cast<uint32_t>(*number);
    bool hung = false;
    // A live pid is not enough: after a restart of the system the number may belong to an
    // unrelated program, so its command line has to match.
    auto command_line = process_command_line(manager, pid, &hung);
    if (hung) return;  // a check that could not finish proves nothing against the file
    if (!command_line || !command_line_is_companion(*command_line, data_dir, mod_id, module)) {
      remove_quietly(pid_file);
      return;
    }
    answer = PidFileCompanion{true, pid};
  }();
  // Taken after the check, so the time spent in ps does not shorten the life of the cached answer.
  const CompanionInstant checked = manager.now();
  std::lock_guard lock(manager.ps_cache.mutex);
  manager.ps_cache.value[id] = PidFileCheck{checked, answer.running, answer.pid};
  return answer;
}

Status launch_companion(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id,
                        const Companion& companion, const std::optional<std::string>& game_dir,
                        const std::function<bool()>& still_wanted) {
  // Declared before the guard, so it is destroyed after the guard has unlocked it.
  auto lock = manager.launch_lock(mod_id);
  std::lock_guard held(*lock);
  return launch_companion_holding_lock(manager, data_dir, mod_id, companion, game_dir, still_wanted);
}

Status launch_companion_holding_lock(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id,
                                     const Companion& companion, const std::optional<std::string>& game_dir,
                                     const std::function<bool()>& still_wanted) {
  using namespace companion_texts;
  const std::string id(mod_id);
  // Nobody wants it any more (a stop came first): nothing is touched, nothing is started.
  const auto unwanted = [&] {
    return manager.stopping.load() || manager.exiting.load() || (still_wanted && !still_wanted());
  };
  // Success here means that nothing failed, not that a process was started. The same holds for an
  // already running companion below.
  if (unwanted()) return ok_status();
  // The table is asked first: it is cheap and clears away an ended child together with its pid
  // file. The pid file then covers a companion that outlived an earlier run.
  if (poll_companion_child(manager, data_dir, mod_id)) return ok_status();
  if (find_pid_file_companion(manager, data_dir, mod_id, companion.module).running) return ok_status();

  std::vector<std::string> arguments = companion.args;
  std::string page = companion.page;
  const PageProbe probe = probe_companion_page(page, manager.timings());
  // Neither the table nor the pid file knew of it, so a companion answering on its page was
  // started by someone else and is not taken over.
  if (probe.kind == PageProbe::Kind::Ours) return err(std::string(kStartedOutside));
  if (probe.kind == PageProbe::Kind::Other) {
    auto address = parse_page_address(page);
    if (!address) return err(std::string(kPortsInUse));
    std::optional<int> moved_port;
    // With a page on 8765 and a search of 3, the ports tried are 8766, 8767 and 8768. The first
    // free one wins, and the loop ends early above 65535.
    for (int step = 1; step <= manager.timings().port_search; ++step) {
      const int candidate = address->port() + step;
      if (candidate > 65535) break;
      if (probe_companion_page(page_with_port(page, candidate), manager.timings()).kind == PageProbe::Kind::Free) {
        moved_port = candidate;
        break;
      }
    }
    if (!moved_port) return err(std::string(kPortsInUse));
    arguments.push_back("--port");
    arguments.push_back(std::to_string(*moved_port));
    // The moved page is what the pid file and the page table get, so they name the port really in
    // use.
    page = page_with_port(page, *moved_port);
  }

  // Checked before the log is rotated, so a start without installed files leaves the last logs in
  // place.
  if (!installed_companion_version(data_dir, mod_id)) return err(std::string(kNotDownloaded));
  const fs::path install = companion_path(data_dir, mod_id);

  const fs::path log = companion_log_path(data_dir, mod_id);
  std::error_code ignored;
  // One earlier log is kept, and the rename replaces the one before it. If the rename fails, the
  // open below empties the log anyway.
  if (fs::exists(log, ignored)) fs::rename(log, companion_prev_log_path(data_dir, mod_id), ignored);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log_fd < 0) return err(last_os_error_text());
  struct Closer {
    int fd;
    // Closes this process's descriptors on every way out, the early error returns included.
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } log_closer{log_fd};

  SpawnSpec spec;
  if (auto build = companion_build_for_platform(companion.builds)) {
    spec.program = (install / build->exe).string();
    spec.arguments = build->args;
  } else {
    PythonLookup python = python_for_companion(manager, companion.min_python, false);
    if (!python.info) return err(python.problem);
    // The interpreter may be a command of several words: for "/usr/bin/env python3" the first is
    // the program and "python3" leads the arguments.
    spec.program = python.info->command.front();
    spec.arguments.assign(python.info->command.begin() + 1, python.info->command.end());
    spec.arguments.push_back("-m");
    spec.arguments.push_back(companion.module);
    // Lets "-m" find the module in the install folder without installing it into Python.
    spec.environment.emplace_back("PYTHONPATH", install.string());
  }
  // The companion's own arguments follow those of the build or the module, with a "--port" pair
  // last if the port moved.
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.working_folder = install;
  // Without it Python buffers output written to a file, and a crash could lose the very lines the
  // exit tail should show.
  spec.environment.emplace_back("PYTHONUNBUFFERED", "1");
  spec.environment.emplace_back("KELVORS_MODS_GAME_DIR", game_dir.value_or(""));
  // If a standard stream is closed in this process, the log could have opened as 0, 1 or 2. The
  // duplicate is 3 or higher and so stays clear of the streams set up for the child.
  const int output_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
  if (output_fd < 0) return err(last_os_error_text());
  Closer output_closer{output_fd};
  spec.output = ChildOutput::File;
  spec.errors = ChildOutput::File;
  spec.output_file = output_fd;

  // From the last look to the child's entry in `children`, the stop of every companion waits: it
  // either finds the child in the table or the start refused before it began. A stop of this one
  // companion waits for the launch lock, which the caller holds.
  std::lock_guard gate(manager.spawn_gate);
  // Probing ports and looking up Python take time, so a stop may have come since the first look.
  if (unwanted()) return ok_status();
  KM_ASSIGN(ChildProcess child, spawn_companion_child(spawn_process(spec)));
  const pid_t pid = child.pid();

  (void)write_text_file(companion_pid_path(data_dir, mod_id), std::to_string(pid) + "\n" + page + "\n");
  {
    std::lock_guard lock(manager.ps_cache.mutex);
    // The check at the start of this launch has just cached "not running"; left in place, it would
    // hide the new pid file until it expired.
    manager.ps_cache.value.erase(id);
  }
  {
    std::lock_guard lock(manager.children.mutex);
    manager.children.value.insert_or_assign(id, std::move(child));
  }
  {
    std::lock_guard lock(manager.pages.mutex);
    manager.pages.value[id] = page;
  }
  return ok_status();
}

Status start_tracked_companion(CompanionManager& manager, const fs::path& data_dir, std::string_view mod_id,
                               const Companion& companion, const std::optional<std::string>& game_dir,
                               const std::function<bool()>& still_wanted) {
  auto lock = manager.launch_lock(mod_id);
  std::lock_guard held(*lock);
  return start_tracked_companion_holding_lock(manager, data_dir, mod_id, companion, game_dir, still_wanted);
}

Status start_tracked_companion_holding_lock(CompanionManager& manager, const fs::path& data_dir,
                                            std::string_view mod_id, const Companion& companion,
                                            const std::optional<std::string>& game_dir,
                                            const std::function<bool()>& still_wanted) {
  // A stop of this companion takes the launch lock the caller holds, so the answer holds until the
  // launch below has entered its child, or started none.
  if (still_wanted && !still_wanted()) return ok_status();
  const std::string id(mod_id);
  // Once the exit has begun the flag stays up, so no watchdog round runs during the exit.
  if (!manager.exiting.load()) manager.stopping.store(false);
  {
    std::lock_guard lock(manager.last_exits.mutex);
    // The last exit and the note are cleared before the launch, so a failed start does not show
    // how the previous run ended.
    manager.last_exits.value.erase(id);
  }
  {
    std::lock_guard lock(manager.notes.mutex);
    manager.notes.value.erase(id);
  }
  // A failure returns before the restart spec is written, so an earlier spec, if there is one,
  // stays unchanged.
  KM_TRY(launch_companion_holding_lock(manager, data_dir, mod_id, companion, game_dir));
  const CompanionInstant started = manager.now();
  std::lock_guard lock(manager.restart_specs.mutex);
  // The new spec replaces the earlier one whole. fetch_add returns the count before the increase,
  // so adding 1 gives this start's own number: with a count of 4 it gets 5.
  manager.restart_specs.value.insert_or_assign(
      id, RestartSpec{companion, {}, game_dir, started, std::nullopt, manager.tracked_starts.fetch_add(1) + 1});
  return ok_status();
}

}  // namespace km
