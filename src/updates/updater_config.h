// The application self-updater's compiled-in configuration: the one manifest address and the
// public key that verifies update signatures. Both are values of the build: a release build sets
// them with -DKM_UPDATER_ENDPOINT=... and -DKM_UPDATER_PUBLIC_KEY=... (CMake cache variables of
// the same names); tests pass their own key and address to the updater and never read these.
#pragma once

#include <string_view>

namespace km::config {

#ifdef KM_UPDATER_ENDPOINT
inline constexpr std::string_view kUpdaterEndpoint = KM_UPDATER_ENDPOINT;
#else
inline constexpr std::string_view kUpdaterEndpoint = "https://mods.kelvorsmods.com/app/latest.json";
#endif

// A minisign public key as the updater takes it: the base64 text of the whole ".pub" file
// (comment line and key line), 152 characters. The default is a key whose secret half was
// destroyed when it was made, so a build that was not given the maker's key accepts no update.
#ifdef KM_UPDATER_PUBLIC_KEY
inline constexpr std::string_view kUpdaterPublicKey = KM_UPDATER_PUBLIC_KEY;
#else
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEZFNTYzNEZGQ0U4MzYzNApSV1EwTnVqOFQyUGxUN2RRcFRLbC9qQytG"
    "amRIc2g2cXFzRWxMVjVaVU16QmtKY3RxVDc2OEdmdAo=";
#endif

}  // namespace km::config
