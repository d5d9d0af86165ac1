// The core state most tests call commands with: set up as start-up sets it, in a folder the test
// owns, without threads.
#pragma once

#include <filesystem>
#include <memory>

#include "core/app_state.h"
#include "core/http.h"
#include "core/shell.h"
#include "support/inline_executor.h"

namespace km::testing {

// The application version a test state runs as.
inline constexpr const char* kTestAppVersion = "0.1.23";

// What a test state has beside its folders, its version and its executor.
struct TestStateParts {
  bool http = false;              // an HTTP client with the shipped options (fake servers are on 127.0.0.1)
  ShellBackend* shell = nullptr;  // none: as in a run without a window
};

// Data and settings both in `data_dir` (made by whatever writes there first), the version
// kTestAppVersion, work run at once on the calling thread, and the parts asked for.
inline void set_up_test_state(AppState& state, const std::filesystem::path& data_dir, TestStateParts parts = {}) {
  state.data_dir = data_dir;
  state.settings_dir = data_dir;
  state.app_version = kTestAppVersion;
  state.executor = std::make_shared<InlineExecutor>();
  if (parts.http) state.http = make_http_client().value();
  state.shell = parts.shell;
}

}  // namespace km::testing
