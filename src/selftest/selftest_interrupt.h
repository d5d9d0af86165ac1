// The self-test's end on SIGINT, SIGTERM and SIGHUP (Ctrl-C, a kill, a closed terminal): like the
// end of a run that finishes by itself, the companions the run started are stopped, every other
// child it started (a hung Python probe, a `ps`) ended and the run folder removed; then the process
// ends with the status of a run ended by that signal, 128 plus the signal's number. A signal that
// was ignored when the run started (nohup, a background job) stays ignored.
#pragma once

#include <filesystem>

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

// The exit status of a self-test ended by `signal`.
int interrupted_selftest_status(int signal);

}  // namespace km
