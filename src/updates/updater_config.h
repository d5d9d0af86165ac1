// The application self-updater's compiled-in configuration: the one manifest address, the public
// key that verifies update signatures and the roots the updater's connections trust, and the roots
// the shared HTTP client trusts. They are values of the program, not of a library: every program
// that links the updater links one library of build values, which CMake writes from
// build_values.cpp.in (src/updates/CMakeLists.txt). The shipped program's take -DKM_UPDATER_ENDPOINT=...
// and -DKM_UPDATER_PUBLIC_KEY=... (CMake cache variables; empty: the built-in values below) and the
// system's roots; the application's test build (tests/e2e) is given a key and an authority of the
// tests' own. Tests pass their own key and address to the updater and never read these.
#pragma once

#include <string_view>

namespace km::config {

inline constexpr std::string_view kBuiltInUpdaterEndpoint = "https://mods.kelvorsmods.com/app/latest.json";

// A minisign public key as the updater takes it: the base64 text of the whole ".pub" file
// (comment line and key line), 152 characters. The built-in key's secret half was destroyed when
// it was made, so a build that was not given the maker's key accepts no update.
inline constexpr std::string_view kBuiltInUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEZFNTYzNEZGQ0U4MzYzNApSV1EwTnVqOFQyUGxUN2RRcFRLbC9qQytG"
    "amRIc2g2cXFzRWxMVjVaVU16QmtKY3RxVDc2OEdmdAo=";

// The program's build values. The endpoint is the stable manifest's address; its folder is the
// base of every update file the updater asks for (latest.json, beta.json, history.json) unless
// the settings' `app_update_base` names another (app_update_base.h).
extern const std::string_view kUpdaterEndpoint;
extern const std::string_view kUpdaterPublicKey;
// The certificate file the updater's connections trust.
extern const std::string_view kUpdaterTrustRoots;
// The certificate file the shared HTTP client trusts; empty: the system's roots.
extern const std::string_view kHttpTrustRoots;

}  // namespace km::config
