// The platform's words, chosen at compile time. The target platform writes "macos" and "x86_64";
// this Linux build writes its own.
#pragma once

#include <array>
#include <string_view>

namespace km::platform {

#if defined(__APPLE__)
inline constexpr std::string_view kOsName = "macos";
#else
inline constexpr std::string_view kOsName = "linux";
#endif
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "x86_64";
#endif
// The system word of a platform key ("{system}-{arch}"): "darwin" on the target platform.
#if defined(__APPLE__)
inline constexpr std::string_view kSystemWord = "darwin";
#else
inline constexpr std::string_view kSystemWord = "linux";
#endif

// The keys of a companion's platform builds, tried in this order.
#if defined(__APPLE__)
inline constexpr std::array<std::string_view, 2> kCompanionBuildKeys = {"darwin-x86_64", "macos-x86_64"};
#else
inline constexpr std::array<std::string_view, 1> kCompanionBuildKeys = {"linux-x86_64"};
#endif

// The keys of an application update manifest's platform entries, tried in this order.
#if defined(__APPLE__)
inline constexpr std::array<std::string_view, 2> kUpdaterPlatformKeys = {"darwin-x86_64-app", "darwin-x86_64"};
#else
inline constexpr std::array<std::string_view, 2> kUpdaterPlatformKeys = {"linux-x86_64-app", "linux-x86_64"};
#endif

}  // namespace km::platform
