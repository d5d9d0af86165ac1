// Every text the release notes and the update alerts show. The application's own update check and
// install keep theirs in updates/app_update_texts.h.
#pragma once

#include <string>
#include <string_view>

namespace km::updates_texts {

// whats_new
inline constexpr std::string_view kNoReleaseToCompare = "There is no release to compare with.";
inline constexpr std::string_view kReleaseHasNoHistory = "This release has no history.";

// update_alerts: one desktop notification per freshly announced version.
inline std::string update_ready_title(std::string_view mod_name, std::string_view version) {
  return std::string(mod_name) + " " + std::string(version) + " is ready";
}
inline constexpr std::string_view kUpdateReadyBody = "Open Kelvor's Mods to update.";

}  // namespace km::updates_texts
