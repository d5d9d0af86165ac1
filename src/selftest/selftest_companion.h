// The self-test's companion steps for one mod: unpack, Python check, start and answer probes, stop
// and the log tail, all through the run's own companion manager.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/records.h"
#include "core/http.h"

namespace km {

struct SelftestOptions;
class CompanionManager;

class SelftestCompanionRun {
 public:
  using StepLine = std::function<void(bool ok, std::string_view text)>;
  using InfoLine = std::function<void(std::string_view text)>;

  SelftestCompanionRun(HttpClient& client, std::filesystem::path data_dir, const SelftestOptions& options);
  // Releases the manager: no companion is signalled or waited for here.
  ~SelftestCompanionRun();

  // The run's companion manager and the data folder its companions live in.
  CompanionManager& manager();
  const std::filesystem::path& data_dir() const;

  void check(const std::string& id, const Companion& companion, const std::string& game_dir, const StepLine& step,
             const InfoLine& info);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace km
