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

// Where the application's own files go: on the target platform one folder under
// ~/Library/Application Support; on Linux the XDG base directories (settings in the config home,
// the rest in the data home), unless the home already holds the Mac-path folder of an earlier build.
#if defined(__APPLE__)
inline constexpr bool kXdgFolders = false;
#else
inline constexpr bool kXdgFolders = true;
#endif

// The folders whose next path component is a user's name, taken out of crash and diagnostics texts.
// On Linux the desktop mounts a second disk under /media/{user} (Debian, Ubuntu) or
// /run/media/{user} (Fedora, Arch): "/media/" finds both.
#if defined(__APPLE__)
inline constexpr std::array<std::string_view, 2> kUserFolderPrefixes = {"\\Users\\", "/Users/"};
#else
inline constexpr std::array<std::string_view, 4> kUserFolderPrefixes = {"\\Users\\", "/Users/", "/home/", "/media/"};
#endif

// The Wine prefixes Linux players run the game in, under the home folder, in the order the game
// install search tries them. A "*" component stands for each folder at that level, and no pattern
// has more than one: the search never walks the home folder. ~/.steam/steam is left out: it is a
// link to one of the Steam folders here, and the same install found twice is not adopted. The
// target platform has none.
#if defined(__APPLE__)
inline constexpr std::array<std::string_view, 0> kHomeWinePrefixPatterns = {};
#else
inline constexpr std::array<std::string_view, 10> kHomeWinePrefixPatterns = {
    "Games/*",                                                                         // Lutris
    ".wine",                                                                           // plain Wine
    ".local/share/bottles/bottles/*",                                                  // Bottles
    ".var/app/com.usebottles.bottles/data/bottles/bottles/*",                          // Bottles, Flatpak
    "Games/Heroic/Prefixes/default/*",                                                 // Heroic
    ".var/app/com.heroicgameslauncher.hgl/config/heroic/Prefixes/default/*",           // Heroic, Flatpak
    ".local/share/Steam/steamapps/compatdata/*/pfx",                                   // Steam (Proton)
    ".steam/debian-installation/steamapps/compatdata/*/pfx",                           // Debian's Steam
    ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/*/pfx",  // Steam, Flatpak
    "snap/steam/common/.local/share/Steam/steamapps/compatdata/*/pfx",                 // Steam, snap
};
#endif

}  // namespace km::platform
