// Every text the bug queue shows: problem lines of the queue and its errors.
#pragma once

#include <string>
#include <string_view>

namespace km::reports_texts {

// The AddOns folder of the settings has no flavor folder above it.
inline constexpr std::string_view kNoGameFolder = "no game folder";

// The game-running check's task failed: the blocking pool could not take it or it ended without
// an answer.
inline constexpr std::string_view kGameCheckEnded = "The game check stopped before it finished. Try it again.";

inline std::string unsafe_bug_file(std::string_view file) {
  return "the catalog names an unsafe bug file " + std::string(file);
}

// One queue problem: a file that could not be read or understood, and why.
inline std::string file_problem(std::string_view path, std::string_view message) {
  return std::string(path) + ": " + std::string(message);
}

}  // namespace km::reports_texts
