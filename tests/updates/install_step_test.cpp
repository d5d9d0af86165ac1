// The install step as the README gives it (cmake --install of this build tree into a prefix): the
// layout an update relies on, the menu entry and icons, and an uninstall by the manifest that
// leaves no file and no dangling link behind. Run with the default component, so the manifest it
// writes is install_manifest_Unspecified.txt and a player's install_manifest.txt stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "core/app_config.h"
#include "support/temp_dir.h"
#include "updates/app_update_bundle.h"
#include "updates/app_update_test_support.h"

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;

int install_into(const fs::path& prefix, const fs::path& log) {
  const std::string command = "'" KM_CMAKE_COMMAND "' --install '" KM_BUILD_DIR "' --component Unspecified --prefix '" +
                              prefix.string() + "' >'" + log.string() + "' 2>&1";
  return std::system(command.c_str());
}

TEST(InstallStep, LaysOutTheLinkedBuildTheMenuEntryAndAnUninstallThatLeavesNothing) {
  TempDir tmp;
  const fs::path prefix = tmp.path() / "prefix";
  const fs::path log = tmp.path() / "install.log";
  const std::string build = "kelvors-mods-" + std::string(config::kVersion);
  // A folder that an earlier install step made at the install path gives way to the link.
  fs::create_directories(prefix / "lib" / "kelvors-mods");
  write_install_marker(prefix / "lib" / "kelvors-mods");
  write_whole_file(prefix / "lib" / "kelvors-mods" / "kelvors-mods", "an earlier build");

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run == 1 ? "first install" : "installed again over it");
    ASSERT_EQ(install_into(prefix, log), 0) << read_whole_file(log);
    EXPECT_EQ(fs::read_symlink(prefix / "lib" / "kelvors-mods"), build);
    EXPECT_EQ(linked_build_name(prefix / "lib" / "kelvors-mods"), build);
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / "kelvors-mods"), "../lib/kelvors-mods/kelvors-mods");
    const fs::path program = fs::canonical(prefix / "bin" / "kelvors-mods");
    EXPECT_EQ(program, fs::canonical(prefix) / "lib" / build / "kelvors-mods");
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    EXPECT_EQ(executable_through_install_link(program), fs::canonical(prefix) / "lib" / "kelvors-mods" / "kelvors-mods");
    EXPECT_TRUE(is_install_folder(prefix / "lib" / build));
  }
  const std::vector<std::pair<std::string, std::string>> icons = {
      {"32x32", "32x32.png"}, {"128x128", "128x128.png"}, {"128x128@2", "128x128@2x.png"}};
  for (const auto& [size, source] : icons) {
    SCOPED_TRACE(size);
    EXPECT_EQ(read_whole_file(prefix / "share" / "icons" / "hicolor" / size / "apps" / "kelvors-mods.png"),
              read_whole_file(fs::path(KM_SOURCE_DIR) / "icons" / source));
  }
  EXPECT_EQ(read_whole_file(prefix / "share" / "applications" / "kelvors-mods.desktop"),
            "[Desktop Entry]\nType=Application\nName=Kelvor's Mods\n"
            "Comment=Install, update and roll back Kelvor's mods for the game\n"
            "Exec=\"" + prefix.string() + "/bin/kelvors-mods\"\nIcon=kelvors-mods\nTerminal=false\n"
            "Categories=Game;Utility;\n");

  // The uninstall: every path the manifest names is removed, as `xargs rm` removes them.
  std::istringstream manifest(read_whole_file(fs::path(KM_BUILD_DIR) / "install_manifest_Unspecified.txt"));
  for (std::string line; std::getline(manifest, line);) {
    if (!line.empty()) {
      EXPECT_EQ(::unlink(line.c_str()), 0) << line;
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    EXPECT_TRUE(entry.is_directory() && !entry.is_symlink()) << entry.path() << " is left";
  }
}

}  // namespace
}  // namespace km
