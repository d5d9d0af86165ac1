// The self-test's end on SIGINT, SIGTERM and SIGHUP (Ctrl-C, a kill, a closed terminal): like the
// end of a run that finishes by itself, the companions the run started are stopped, every other
// child it started (a hung Python probe, a `ps`) ended and the run folder removed; the report so
// far is printed and written with a last line that says the run was interrupted, in place of a
// verdict (what the steps saw after the children were ended is not theirs to say); then the
// process ends with the status of a run ended by that signal, 128 plus the signal's number. A
// signal that was ignored when the run started (nohup, a background job) stays ignored. A signal
// that comes once the run has begun its own end leaves that end to finish.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace km {

class CompanionManager;

// While one lives, a quit signal removes this run folder. The first one installs the signal
// handling for the rest of the process.
class SelftestRunFolderWatch {
 public:
  explicit SelftestRunFolderWatch(const std::filesystem::path& run_dir);
  ~SelftestRunFolderWatch();
  SelftestRunFolderWatch(const SelftestRunFolderWatch&) = delete;
  SelftestRunFolderWatch& operator=(const SelftestRunFolderWatch&) = delete;
};

// While one lives, a quit signal stops the companions of this manager first. Destroyed before the
// manager: an interruption that has begun holds the manager until the process ends.
class SelftestCompanionsWatch {
 public:
  SelftestCompanionsWatch(CompanionManager& manager, const std::filesystem::path& data_dir);
  ~SelftestCompanionsWatch();
  SelftestCompanionsWatch(const SelftestCompanionsWatch&) = delete;
  SelftestCompanionsWatch& operator=(const SelftestCompanionsWatch&) = delete;
};

// While one lives, the run's report is kept where an interruption prints and writes it. Every line
// goes through append; once an interruption has begun, the run's thread waits there (or in
// claim_end) until the process ends.
class SelftestReportWatch {
 public:
  SelftestReportWatch(std::string& report, std::string report_path);
  ~SelftestReportWatch();
  SelftestReportWatch(const SelftestReportWatch&) = delete;
  SelftestReportWatch& operator=(const SelftestReportWatch&) = delete;
  void append(std::string_view text);
  // The run's own end begins: from now on a quit signal leaves it to finish.
  void claim_end();
};

// The exit status of a self-test ended by `signal`.
int interrupted_selftest_status(int signal);

}  // namespace km
