// Where the application's own update files live: the manifests (latest.json, beta.json) and the
// release history sit under one base address that a setting may replace.
#pragma once

#include <string>
#include <string_view>

#include "core/settings.h"
#include "updates/updater_config.h"

namespace km {

// The built-in base: the folder of the build's manifest address (config::kUpdaterEndpoint, the
// download server's "/app/latest.json" unless the build was given another), ending with "/".
inline std::string built_in_app_update_base() {
  const std::string_view endpoint = config::kUpdaterEndpoint;
  return std::string(endpoint.substr(0, endpoint.rfind('/') + 1));
}

// The settings' `app_update_base` when it is set and not empty, else the built-in base; always
// ending with "/" so a file name can be appended.
inline std::string app_update_base_url(const Settings& settings) {
  std::string base = settings.app_update_base && !settings.app_update_base->empty() ? *settings.app_update_base
                                                                                    : built_in_app_update_base();
  if (!base.ends_with('/')) base += '/';
  return base;
}

// The same from a snapshot of the shared settings.
inline std::string app_update_base_url(AppState& state) { return app_update_base_url(settings_snapshot(state)); }

}  // namespace km
