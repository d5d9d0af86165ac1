/*
 * Takes one companion through a trial life: download and unpack, a Python search when no build
 * fits the platform, start, page probes and stop. Everything runs in order on the calling thread,
 * and outcomes leave through the step and info callbacks, not a return value. One manager, kept in
 * the private state, serves every call, so the stop acts on what the start tracked. A failed
 * unpack or start is reported without ending the sequence; only a missing Python does that.
 */
#include "selftest/selftest_companion.h"

#include <thread>

#include "companion/companion_files.h"
#include "companion/companion_install.h"
#include "companion/companion_launch.h"
#include "companion/companion_manager.h"
#include "companion/companion_status.h"
#include "companion/companion_texts.h"
#include "companion/local_client.h"
#include "companion/python_discovery.h"
#include "core/address_policy.h"
#include "core/files.h"
#include "core/text.h"
#include "selftest/selftest.h"
#include "selftest/selftest_texts.h"

namespace km {

namespace texts = selftest_texts;

// The client and the options are held by reference, so both must outlive the run; the folder and
// the manager are its own.
struct SelftestCompanionRun::State {
  HttpClient& client;
  std::filesystem::path data_dir;
  const SelftestOptions& options;
  CompanionManager manager;
};

SelftestCompanionRun::SelftestCompanionRun(HttpClient& client, std::filesystem::path data_dir,
                                           const SelftestOptions& options)
    : state_(new State{client, std::move(data_dir), options, CompanionManager(options.companion)}) {}

// Defined here because deleting the state needs its complete type, which the header only declares.
SelftestCompanionRun::~SelftestCompanionRun() = default;

CompanionManager& SelftestCompanionRun::manager() { return state_->manager; }
const std::filesystem::path& SelftestCompanionRun::data_dir() const { return state_->data_dir; }

namespace {

bool answers_as_companion(std::string_view page, const CompanionTimings& timings) {
  return probe_companion_page(page, timings).kind == PageProbe::Kind::Ours;
}

// The last `count` lines of a log read whole as text, joined with line feeds; none when the file is
// missing or not UTF-8.
std::optional<std::string> log_tail(const std::filesystem::path& log, size_t count) {
  auto bytes = read_file_bytes(log);
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  const std::string& text = *bytes;
  // A closing line feed adds no empty last line: "a\nb\n" gives two lines, while blank lines in
  // between are kept.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string joined;
  // With 20 lines and a count of 15 this starts at index 5; the comparison keeps the unsigned
  // subtraction from wrapping on a shorter log.
  const size_t first = lines.size() > count ? lines.size() - count : 0;
  for (size_t i = first; i < lines.size(); ++i) joined += (i > first ? "\n" : "") + lines[i];
  return joined;
}

}  // namespace

void SelftestCompanionRun::check(const std::string& id, const Companion& companion, const std::string& game_dir,
                                 const StepLine& step, const InfoLine& info) {
  State& s = *state_;
  const bool standalone = companion_build_for_platform(companion.builds).has_value();

  // Unpack. Code comes only from https (or this machine), as for every companion download.
  const std::string url = companion_download_url(companion);
  // The lambda folds a refused address, a failed download and a failed install into one status, so
  // one step line reports whichever came first.
  Status unpacked = [&]() -> Status {
    if (!is_https_or_loopback(url)) return err(companion_texts::insecure_download(url));
    KM_ASSIGN(std::string archive, selftest_fetch(s.client, url));
    return install_companion(s.data_dir, id, companion, archive, s.manager.config);
  }();
  std::string unpack_line = texts::companion_unpacked(id, companion.version, standalone);
  if (!unpacked.ok()) unpack_line += ": " + unpacked.error();
  step(unpacked.ok(), unpack_line);

  // A lack of Python is an info line, not a failed step, and returning here is fine because
  // nothing has been started yet.
  if (!standalone) {
    const PythonLookup python = find_python(companion.min_python, s.manager.config.python, s.manager.timings());
    if (!python.info) {
      info(texts::no_python(id));
      return;
    }
  }

  // Start, then probe the page it serves until it answers as the companion.
  const Status started = start_tracked_companion(s.manager, s.data_dir, id, companion, game_dir);
  const std::string page = companion_status_of(s.manager, s.data_dir, id, companion).page;
  bool answered = false;
  // With the default options this is up to 60 probes with 0.5 s after each miss, so about 30 s of
  // pauses plus the probes' own time.
  for (int round = 0; round < s.options.probe_rounds && !answered; ++round) {
    answered = answers_as_companion(page, s.manager.timings());
    if (!answered) std::this_thread::sleep_for(s.options.probe_pause);
  }
  std::string start_line = texts::companion_started(id, page);
  if (!started.ok()) start_line += ": " + started.error();
  step(started.ok() && answered, start_line);

  // Reached whether or not the start succeeded or the page answered, so a slow companion is not
  // left running.
  const Status stopped = stop_companion(s.manager, s.data_dir, id, companion.module);
  std::this_thread::sleep_for(s.options.stop_pause);
  // A clean stop status is not enough: the page must also have ceased to answer as the companion
  // once the pause is over.
  step(stopped.ok() && !answers_as_companion(page, s.manager.timings()), texts::companion_stopped(id));

  if (!answered) {
    if (auto tail = log_tail(companion_log_path(s.data_dir, id), 15)) {
      info(std::string(texts::kLogTail) + "\n" + *tail);
    }
  }
}

}  // namespace km
