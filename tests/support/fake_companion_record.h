// The fake companion (tests/fixtures/fake_companion) as a child that writes down what it was
// started with: its package's folder, for PYTHONPATH, and the wait for a record it writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/wait_until.h"

namespace km::testing {

inline std::string fake_companion_source() { return std::string(KM_SOURCE_DIR) + "/tests/fixtures/fake_companion"; }

// Waits (bounded) until the file exists and parses as JSON; null when it never does.
inline nlohmann::json wait_for_record(const std::filesystem::path& path,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  nlohmann::json value;
  const bool written = wait_until(
      [&] {
        std::ifstream in(path);
        if (!in) return false;
        value = nlohmann::json::parse(in, nullptr, false);
        return !value.is_discarded();
      },
      limit);
  return written ? value : nullptr;
}

}  // namespace km::testing
