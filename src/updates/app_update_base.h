// Where the application's own update files live: the manifests (latest.json, beta.json) and the
// release history sit under one base address that a setting may replace.
#pragma once

#include <string>
#include <string_view>

#include "core/settings.h"

namespace km {

// The built-in base: the download server's "/app/" folder.
inline constexpr std::string_view kBuiltInAppUpdateBase = "https://mods.kelvorsmods.com/app/";

// The settings' `app_update_base` when it is set and not empty, else the built-in base; always
// ending with "/" so a file name can be appended.
inline std::string app_update_base_url(const Settings& settings) {
  std::string base = settings.app_update_base && !settings.app_update_base->empty()
                         ? *settings.app_update_base
                         : std::string(kBuiltInAppUpdateBase);
  if (!base.ends_with('/')) base += '/';
  return base;
}

// The same from a snapshot of the shared settings.
inline std::string app_update_base_url(AppState& state) { return app_update_base_url(settings_snapshot(state)); }

}  // namespace km
