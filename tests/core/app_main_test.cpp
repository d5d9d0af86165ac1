/*
 * Feeds argument lists to parse_command_line and compares the whole LaunchChoice that comes back.
 */
#include "core/app_main.h"

#include <gtest/gtest.h>

namespace km {
namespace {

TEST(CommandLine, ChoosesTheSelftestOnlyForTheExactFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    LaunchChoice expected;
  };
  // The default-made choice opens the window, and any list without the exact word in second place
  // has to give it, the empty list included.
  const LaunchChoice window{};
  // After the flag come the report file, with a default name if left out, and an optional catalog
  // address; further arguments are dropped.
  const std::vector<Case> cases = {
      {{"kelvors-mods"}, window},
      {{"kelvors-mods", "--selftest"}, {true, "kelvors-mods-selftest.txt", std::nullopt}},
      {{"kelvors-mods", "--selftest", "/tmp/report.txt"}, {true, "/tmp/report.txt", std::nullopt}},
      {{"kelvors-mods", "--selftest", "r.txt", "http://127.0.0.1:9/catalog.json"},
       {true, "r.txt", "http://127.0.0.1:9/catalog.json"}},
      {{"kelvors-mods", "--selftest", "r.txt", "http://127.0.0.1:9/c.json", "ignored", "also"},
       {true, "r.txt", "http://127.0.0.1:9/c.json"}},
      {{"kelvors-mods", "--SELFTEST"}, window},
      {{"kelvors-mods", "-selftest"}, window},
      {{"kelvors-mods", "--selftest "}, window},
      {{"kelvors-mods", "--selftest=1"}, window},
      {{"kelvors-mods", "--automation", "--selftest"}, window},
      {{}, window},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse_command_line(c.args), c.expected);
  }
}

}  // namespace
}  // namespace km
