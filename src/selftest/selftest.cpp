#include "selftest/selftest.h"

#include <cstdio>

#include "selftest/selftest_texts.h"
#include "core/text.h"

namespace km {

// The self-test's steps are not part of this build, so it reports that and fails: a run that
// checked nothing must never read as a pass.
int run_selftest(const std::string& report_path, const std::optional<std::string>&) {
  const std::string_view report = selftest_texts::kNotBuilt;
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  (void)write_file(report_path, report);
  return 1;
}

}  // namespace km
