#include "selftest/selftest_companion.h"

#include "selftest/selftest.h"

namespace km {

struct SelftestCompanionRun::State {
  HttpClient& client;
  std::filesystem::path data_dir;
  const SelftestOptions& options;
};

SelftestCompanionRun::SelftestCompanionRun(HttpClient& client, std::filesystem::path data_dir,
                                           const SelftestOptions& options)
    : state_(std::make_unique<State>(State{client, std::move(data_dir), options})) {}
SelftestCompanionRun::~SelftestCompanionRun() = default;

void SelftestCompanionRun::check(const std::string& id, const Companion& companion, const std::string&,
                                 const StepLine& step, const InfoLine&) {
  step(false, id + ": companion " + companion.version + " unpacked (not built yet)");
}

}  // namespace km
