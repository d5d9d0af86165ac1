// The compiled-in configuration: who the product is and its one window. Nothing here is read from
// disk or changed at run time.
#pragma once

#include <string_view>

namespace km::config {

inline constexpr std::string_view kProductName = "Kelvor's Mods";
inline constexpr std::string_view kExecutableName = "kelvors-mods";
inline constexpr std::string_view kVersion = "0.1.23";
inline constexpr std::string_view kIdentifier = "com.kelvorsmods.app";
inline constexpr std::string_view kDescription = "Kelvor's Mods: install and update Kelvor's free VoD Ezuvove addons.";
inline constexpr std::string_view kUserAgent = "KelvorsMods/0.1.23";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowPage = "index.html";
inline constexpr int kMainWindowWidth = 980;
inline constexpr int kMainWindowHeight = 720;
inline constexpr int kMainWindowMinWidth = 720;
inline constexpr int kMainWindowMinHeight = 520;

}  // namespace km::config
