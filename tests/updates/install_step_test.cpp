// The install step as the README gives it (cmake --install of this build tree into a prefix): the
// layout an update relies on, the menu entry and icons, a refusal that writes nothing, and the
// uninstall (scripts/uninstall.sh) that leaves no file, no dangling link and no emptied folder
// behind, for a prefix with any characters in its path, and fails when a step fails. Run with the default component, so
// the manifest it writes is install_manifest_Unspecified.txt and a player's install_manifest.txt stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// `text` as one word of a shell command line.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int install_into(const fs::path& prefix, const fs::path& log) {
  const std::string command = quoted(KM_CMAKE_COMMAND) + " --install " + quoted(KM_BUILD_DIR) +
                              " --component Unspecified --prefix " + quoted(prefix.string()) + " >" +
                              quoted(log.string()) + " 2>&1";
  return std::system(command.c_str());
}

int uninstall(const fs::path& prefix, const fs::path& log) {
  const std::string command = "bash " + quoted(std::string(KM_SOURCE_DIR) + "/scripts/uninstall.sh") + " " +
                              quoted(prefix.string()) + " >" + quoted(log.string()) + " 2>&1";
  return std::system(command.c_str());
}

// Every path under `root`, relative to it.
std::vector<std::string> paths_under(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    paths.push_back(entry.path().lexically_relative(root).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(InstallStep, LaysOutTheLinkedBuildTheMenuEntryAndAnUninstallThatLeavesNothing) {
  TempDir tmp;
  // A home folder with an apostrophe and a blank in its path.
  const fs::path prefix = tmp.path() / "Kelvor's home" / ".local";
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
    EXPECT_EQ(executable_through_install_link(program),
              fs::canonical(prefix) / "lib" / "kelvors-mods" / "kelvors-mods");
    EXPECT_TRUE(is_install_folder(prefix / "lib" / build));
  }
  const std::vector<std::pair<std::string, std::string>> icons = {
      {"32x32", "32x32.png"}, {"128x128", "128x128.png"}, {"128x128@2", "128x128@2x.png"}};
  for (const auto& [size, source] : icons) {
    SCOPED_TRACE(size);
    EXPECT_EQ(read_whole_file(prefix / "share" / "icons" / "hicolor" / size / "apps" / "kelvors-mods.png"),
              read_whole_file(fs::path(KM_SOURCE_DIR) / "icons" / source));
  }
  EXPECT_EQ(read_whole_file(prefix / "share" / "applications" / "com.kelvorsmods.app.desktop"),
            "[Desktop Entry]\nType=Application\nName=Kelvor's Mods\n"
            "Comment=Install, update and roll back Kelvor's mods for the game\n"
            "Exec=\"" +
                prefix.string() +
                "/bin/kelvors-mods\"\nIcon=kelvors-mods\nTerminal=false\n"
                "Categories=Game;Utility;\nStartupNotify=true\nStartupWMClass=kelvors-mods\n");

  // What updates leave beside the install path, and a file of the user's beside the program.
  fs::create_directories(prefix / "lib" / "kelvors-mods-0.1.22" / "share");
  write_install_marker(prefix / "lib" / "kelvors-mods-0.1.22");
  fs::permissions(prefix / "lib" / "kelvors-mods-0.1.22" / "share", fs::perms(0555));
  fs::create_directories(prefix / "lib" / ".kelvors-mods.update-a1B2c3" / "old");
  fs::create_directories(prefix / "lib" / "kelvors-mods-0.1.21");
  // The previous build's link of a build on trial.
  fs::create_directory_symlink("kelvors-mods-0.1.22", prefix / "lib" / "kelvors-mods.previous");
  write_whole_file(prefix / "bin" / "mytool", "mine");

  // The uninstall: everything the install step and the updates made goes, and the folders it
  // emptied; the user's file and its folder stay.
  ASSERT_EQ(uninstall(prefix, log), 0) << read_whole_file(log);
  EXPECT_EQ(paths_under(prefix), (std::vector<std::string>{"bin", "bin/mytool"}));
  fs::remove(prefix / "bin" / "mytool");
  ASSERT_EQ(install_into(prefix, log), 0) << read_whole_file(log);
  ASSERT_EQ(uninstall(prefix, log), 0) << read_whole_file(log);
  EXPECT_EQ(paths_under(prefix), std::vector<std::string>{});

  // A step that fails fails the uninstall; the menu entry goes before the program, so what a failed
  // removal of the entry leaves is an entry whose program still starts.
  if (::geteuid() != 0) {
    ASSERT_EQ(install_into(prefix, log), 0) << read_whole_file(log);
    fs::permissions(prefix / "share" / "applications", fs::perms(0555));
    EXPECT_NE(uninstall(prefix, log), 0) << read_whole_file(log);
    fs::permissions(prefix / "share" / "applications", fs::perms(0755));
    EXPECT_TRUE(fs::exists(prefix / "share" / "applications" / "com.kelvorsmods.app.desktop"));
    EXPECT_TRUE(fs::is_symlink(prefix / "bin" / "kelvors-mods"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "kelvors-mods"));  // it leads to the program
  }
}

// Something at the install path that the install step did not make stops the install before it
// has written anything.
TEST(InstallStep, AForeignFolderOrFileAtTheInstallPathStopsItBeforeAnythingIsWritten) {
  TempDir tmp;
  const fs::path log = tmp.path() / "install.log";
  int n = 0;
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    const fs::path prefix = tmp.path() / ("prefix" + std::to_string(++n));
    fs::create_directories(prefix / "lib");
    if (folder) {
      fs::create_directories(prefix / "lib" / "kelvors-mods");
      write_whole_file(prefix / "lib" / "kelvors-mods" / "notes.txt", "mine");
    } else {
      write_whole_file(prefix / "lib" / "kelvors-mods", "mine");
    }
    const auto before = paths_under(prefix);
    EXPECT_NE(install_into(prefix, log), 0);
    EXPECT_NE(read_whole_file(log).find("move it away first"), std::string::npos) << read_whole_file(log);
    EXPECT_EQ(paths_under(prefix), before);
  }
}

}  // namespace
}  // namespace km
