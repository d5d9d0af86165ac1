// The command-line self-test: "kelvors-mods --selftest [report path] [catalog address]".
#pragma once

#include <optional>
#include <string>

namespace km {

// Runs the self-test on the calling thread without a window, prints the report, writes it to
// `report_path` (a write error is ignored) and returns the exit code: 0 when every step passed,
// 1 otherwise. `catalog_url` none means the built-in catalog address.
int run_selftest(const std::string& report_path, const std::optional<std::string>& catalog_url);

}  // namespace km
