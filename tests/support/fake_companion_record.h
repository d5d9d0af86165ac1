// The fake companion (tests/fixtures/fake_companion) as a child that writes down what it was
// started with: its package's folder, for PYTHONPATH, and the wait for a record it writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace km::testing {

inline std::string fake_companion_source() { return std::string(KM_SOURCE_DIR) + "/tests/fixtures/fake_companion"; }

// Waits (bounded) until the file exists and parses as JSON; null when it never does.
inline nlohmann::json wait_for_record(const std::filesystem::path& path,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    if (in) {
      auto value = nlohmann::json::parse(in, nullptr, false);
      if (!value.is_discarded()) return value;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

}  // namespace km::testing
