// A test's home folder as a start uses it: with neither XDG_CONFIG_HOME nor XDG_DATA_HOME set, its
// settings folder is ~/.config/com.kelvorsmods.app and its data folder
// ~/.local/share/com.kelvorsmods.app.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace km::testing {

// The two folders below a home, as paths relative to it.
inline constexpr std::string_view kHomeSettingsDir = ".config/com.kelvorsmods.app";
inline constexpr std::string_view kHomeDataDir = ".local/share/com.kelvorsmods.app";

inline std::filesystem::path home_settings_dir(const std::filesystem::path& home) { return home / kHomeSettingsDir; }
inline std::filesystem::path home_data_dir(const std::filesystem::path& home) { return home / kHomeDataDir; }

// While it lives, HOME is `home` and neither XDG_CONFIG_HOME nor XDG_DATA_HOME is set, so a start
// uses the home's own folders; the variables are as they were afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) : home_("HOME", home.string()) {}

 private:
  ScopedEnv home_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv data_home_{"XDG_DATA_HOME", std::nullopt};
};

}  // namespace km::testing
