// The texts of the companion commands: the start wait, the brain switch and the page window.
#pragma once

#include <string>
#include <string_view>

namespace km::companion_texts {

// The start wait.
inline std::string stopped_right_after_starting(std::string_view reason) {
  return "The companion stopped right after starting (" + std::string(reason) +
         "). Its last lines are shown under the mod.";
}

// The brain switch. {status} is the code and its reason phrase ("404 Not Found").
inline std::string did_not_answer(std::string_view error) { return "The companion did not answer: " + std::string(error); }
inline std::string could_not_change_brain(std::string_view status) {
  return "The companion could not change Kelvor's brain setting (HTTP " + std::string(status) + ").";
}
inline std::string invalid_brain_reply(std::string_view error) {
  return "The companion returned an invalid status: " + std::string(error);
}
inline constexpr std::string_view kNoBrainStatus = "The companion returned no brain status.";
// A state without an HTTP client (never the case after setup).
inline constexpr std::string_view kNoHttpClient = "the HTTP client is not running";

// The page window.
inline constexpr std::string_view kNoWindowShell = "there is no window to open the companion page in";

}  // namespace km::companion_texts
