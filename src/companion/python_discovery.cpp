#include "companion/python_discovery.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "companion/companion_manager.h"
#include "companion/companion_texts.h"
#include "core/process.h"
#include "core/text.h"

namespace km {
namespace {

// An unsigned 32-bit decimal number with an optional "+"; anything else is 0.
uint32_t read_version_number(std::string_view piece) {
  if (piece.starts_with("+")) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exited_zero(const ExitStatus& status) { return status.kind == ExitStatus::Kind::Exited && status.value == 0; }

// A probe's output beyond this is never read: only its first line counts.
constexpr size_t kProbeOutputRead = 64 * 1024;

// Runs a probe to its end within the limit (killed with its group after it), its standard output
// caught in a memory file, so that only the process's own end is waited for. With a manager the
// process stands in `probes` from its start until its end is collected; once the exit has begun
// nothing starts. None when it did not start or did not end by itself.
std::optional<CapturedRun> run_probe(SpawnSpec spec, std::chrono::milliseconds limit, CompanionManager* tracking) {
  const int output = ::memfd_create("km-python-probe", MFD_CLOEXEC);
  if (output < 0) return std::nullopt;
  spec.output = ChildOutput::File;
  spec.output_file = output;
  ChildProcess child;
  {
    // The exit raises `exiting` and then takes the gate: a probe is either in the table it ends,
    // or never started.
    std::unique_lock<std::mutex> gate;
    if (tracking) {
      gate = std::unique_lock(tracking->spawn_gate);
      if (tracking->exiting.load()) {
        ::close(output);
        return std::nullopt;
      }
    }
    auto started = spawn_process(spec);
    if (!started.ok()) {
      ::close(output);
      return std::nullopt;
    }
    child = std::move(started).value();
    if (tracking) {
      std::lock_guard lock(tracking->probes.mutex);
      tracking->probes.value.insert(child.pid());
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    auto has_ended = child.has_ended();  // without reaping: the process id stays this probe's
    if (!has_ended.ok() || *has_ended) {
      ended = has_ended.ok();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::unique_lock<std::mutex> lock;
    if (tracking) {
      lock = std::unique_lock(tracking->probes.mutex);
      tracking->probes.value.erase(child.pid());
    }
    // Signalled before the entry's lock is let go, so that an exit that no longer finds the
    // entry cannot end the process before the probe is ended.
    if (!ended) {
      ProcessSignals untracked;
      ProcessSignals& signals = tracking ? *tracking->config.signals : untracked;
      signals.to_group(child.pid(), SIGKILL);
      signals.to_process(child.pid(), SIGKILL);
    }
  }
  std::optional<CapturedRun> run;
  if (auto status = child.wait(); ended && status.ok()) {
    run = CapturedRun{*status, {}};
    std::string text(kProbeOutputRead, '\0');
    const ssize_t n = ::pread(output, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    run->output = std::move(text);
  }
  ::close(output);
  return run;
}

// The gate program (when the search has one) must exit with code 0.
bool gate_passes(const std::vector<std::string>& gate, const CompanionTimings& timings, CompanionManager* tracking) {
  if (gate.empty()) return false;
  SpawnSpec spec;
  spec.program = gate.front();
  spec.arguments.assign(gate.begin() + 1, gate.end());
  auto run = run_probe(spec, timings.python_probe_limit, tracking);
  return run && exited_zero(run->status);
}

// The first line of the probe's output, trimmed; none for an output without any line.
std::optional<std::string> first_line(const std::string& output) {
  if (output.empty()) return std::nullopt;
  const std::string text = utf8_lossy(output);
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(trim_unicode(line));
}

}  // namespace

std::pair<uint32_t, uint32_t> parse_python_version(std::string_view text) {
  const size_t first_dot = text.find('.');
  const std::string_view major = text.substr(0, first_dot);
  if (first_dot == std::string_view::npos) return {read_version_number(major), 0};
  std::string_view rest = text.substr(first_dot + 1);
  return {read_version_number(major), read_version_number(rest.substr(0, rest.find('.')))};
}

PythonLookup find_python(std::string_view min_python, const PythonSearch& search, const CompanionTimings& timings,
                         CompanionManager* tracking) {
  const auto wanted = parse_python_version(min_python);

  std::vector<std::vector<std::string>> candidates;
  if (!search.variable.empty()) {
    if (const char* value = std::getenv(search.variable.c_str()); value != nullptr && is_valid_utf8(value)) {
      candidates.push_back({value});
    }
  }
  // Every file test is made before the first probe.
  if (search.files) {
    for (const std::string& file : search.files()) {
      if (is_regular_file(file)) candidates.push_back({file});
    }
  }

  std::vector<std::string> too_old;
  for (const auto& words : candidates) {
    if (words.front() == search.gated_program && search.gate && !gate_passes(*search.gate, timings, tracking)) continue;
    SpawnSpec probe;
    probe.program = words.front();
    probe.arguments.assign(words.begin() + 1, words.end());
    probe.arguments.insert(probe.arguments.end(), search.probe_arguments.begin(), search.probe_arguments.end());
    auto run = run_probe(probe, timings.python_probe_limit, tracking);
    if (!run || !exited_zero(run->status)) continue;
    auto version = first_line(run->output);
    if (!version) continue;
    const auto found = parse_python_version(*version);
    if (found >= wanted) return PythonLookup{PythonInfo{join(words, " "), *version, words}, {}};
    too_old.push_back(companion_texts::python_too_old_item(join(words, " "), *version));
  }
  if (!too_old.empty()) {
    std::string items;
    for (const std::string& item : too_old) items += (items.empty() ? "" : ", ") + item;
    return PythonLookup{std::nullopt, companion_texts::python_too_old(min_python, items)};
  }
  return PythonLookup{std::nullopt, companion_texts::python_missing(min_python)};
}

PythonLookup python_for_companion(CompanionManager& manager, std::string_view min_python, bool refresh) {
  const std::string key(min_python);
  if (!refresh) {
    std::lock_guard lock(manager.python_cache.mutex);
    auto found = manager.python_cache.value.find(key);
    if (found != manager.python_cache.value.end()) {
      const long long age = whole_seconds_between(found->second.at, manager.now());
      const auto limit =
          found->second.lookup.info ? manager.timings().python_found_cache : manager.timings().python_error_cache;
      if (age < limit.count()) return found->second.lookup;
    }
  }
  PythonLookup lookup = find_python(min_python, manager.config.python, manager.timings(), &manager);
  const CompanionInstant done = manager.now();
  std::lock_guard lock(manager.python_cache.mutex);
  manager.python_cache.value[key] = CachedPythonLookup{done, lookup};
  return lookup;
}

void end_python_probes(CompanionManager& manager) {
  std::lock_guard gate(manager.spawn_gate);
  std::lock_guard lock(manager.probes.mutex);
  for (pid_t probe : manager.probes.value) {
    manager.config.signals->to_group(probe, SIGKILL);
    manager.config.signals->to_process(probe, SIGKILL);
  }
}

}  // namespace km
