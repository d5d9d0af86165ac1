#include "updates/app_update_bundle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/temp_dir.h"
#include "updates/app_update_test_support.h"

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;

class UpdateBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = tmp_.path() / "opt" / "app";
    fs::create_directories(bundle_);
    write_whole_file(bundle_ / "kelvors-mods", "old");
    write_install_marker(bundle_);
    before_ = describe_tree(tmp_.path());
  }
  std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle_.parent_path())) names.push_back(entry.path().filename());
    return names;
  }
  TempDir tmp_;
  fs::path bundle_;
  std::map<std::string, std::string> before_;
};

TEST_F(UpdateBundleTest, RefusedArchivesChangeNothing) {
  const auto exe = [](const char* top = "app/") {
    return std::vector<TarEntry>{tar_folder(top), tar_file(std::string(top) + "kelvors-mods", "new", 0755),
                                 tar_marker(top)};
  };
  const auto with = [&](std::vector<TarEntry> extra) {
    auto entries = exe();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a hard link", make_tar_gz(with({TarEntry{"app/hard", TarEntry::Kind::Hardlink, {}, "app/kelvors-mods"}})),
       "the update archive holds an entry that is not allowed: app/hard"},
      {"a fifo", make_tar_gz(with({TarEntry{"app/pipe", TarEntry::Kind::Fifo}})),
       "the update archive holds an entry that is not allowed: app/pipe"},
      {"an absolute link", make_tar_gz(with({tar_symlink("app/etc", "/etc")})),
       "the update archive holds an entry that is not allowed: app/etc"},
      {"a link climbing out of the top folder", make_tar_gz(with({tar_symlink("app/a/up", "../../app2")})),
       "the update archive holds an entry that is not allowed: app/a/up"},
      {"two top folders", make_tar_gz(with({tar_folder("other/")})),
       "the update archive must hold exactly one folder at its top"},
      {"a file at the top", make_tar_gz({tar_file("kelvors-mods", "new", 0755)}),
       "the update archive must hold exactly one folder at its top"},
      {"no program inside", make_tar_gz({tar_folder("app/"), tar_file("app/readme", "x")}),
       "the update archive holds no kelvors-mods program in its folder"},
      {"the program as a link", make_tar_gz({tar_folder("app/"), tar_file("app/real", "x", 0755), tar_symlink("app/kelvors-mods", "real")}),
       "the update archive holds no kelvors-mods program in its folder"},
      {"a program that may not be run", make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0644), tar_marker("app/")}),
       "the update archive's kelvors-mods is not an executable file"},
      {"no install folder marker", make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755)}),
       "the update archive holds no kelvors-mods.install in its folder"},
      {"the marker as a link", make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755),
                                            tar_file("app/marker", "x"), tar_symlink("app/kelvors-mods.install", "marker")}),
       "the update archive holds no kelvors-mods.install in its folder"},
      // Each link is resolved through the links before it: l2 is the top folder itself, so
      // sub/l2/sub/l2/../.. lies two folders above it although it reads as staying inside.
      {"a link through a chain of links", make_tar_gz(with({tar_folder("app/sub/"), tar_symlink("app/sub/l2", ".."),
                                                            tar_symlink("app/x", "sub/l2/sub/l2/../..")})),
       "the update archive holds an entry that is not allowed: app/x"},
      // x reads as app/d/l/../.., inside while l is unknown; l, unpacked after it, is app/d, so x
      // is the top folder's parent.
      {"a link through a link that comes after it", make_tar_gz(with({tar_folder("app/d/"), tar_symlink("app/x", "d/l/../.."),
                                                                     tar_symlink("app/d/l", "../d")})),
       "the update archive holds an entry that is not allowed: app/x"},
      {"a loop of links", make_tar_gz(with({tar_symlink("app/a", "b"), tar_symlink("app/b", "a")})),
       "the update archive holds an entry that is not allowed: app/b"},
      {"a plain tar", make_tar_gz(exe(), false), "the update archive could not be read: not a gzip-compressed tar archive"},
      {"an empty archive", make_tar_gz({}), "the update archive must hold exactly one folder at its top"},
      {"not an archive", "hello", "the update archive could not be read: Unrecognized archive format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status installed = install_update_bundle(bundle_, c.archive, "kelvors-mods");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(describe_tree(tmp_.path()), before_);
  }
}

TEST_F(UpdateBundleTest, UnpackedBytesAreCapped) {
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", std::string(3000, 'x'), 0755)});
  BundleInstallOptions options;
  options.max_unpacked_bytes = 2048;
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", options);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "the update archive unpacks to more than 2048 bytes");
  EXPECT_EQ(describe_tree(tmp_.path()), before_);
}

TEST_F(UpdateBundleTest, LinksInsideAndSetIdBits) {
  // Links inside, also through other links: lib/up is the top folder, lib/up/lib/main the program.
  const std::string archive = make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 04755),
                                           tar_folder("app/lib/"), tar_symlink("app/lib/main", "../kelvors-mods"),
                                           tar_symlink("app/lib/up", ".."), tar_symlink("app/chain", "lib/up/lib/up/lib/main"),
                                           tar_marker("app/")});
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods");
  ASSERT_TRUE(installed.ok()) << installed.error();
  const std::map<std::string, std::string> expected = {
      {"kelvors-mods", "f:new 493"}, {"lib", "d 493"}, {"lib/main", "l:../kelvors-mods 511"},
      {"lib/up", "l:.. 511"}, {"chain", "l:lib/up/lib/up/lib/main 511"},
      {"kelvors-mods.install", "f:" + std::string(kTestMarkerText) + " 420"}};
  EXPECT_EQ(describe_tree(bundle_), expected);
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"app"});
}

TEST_F(UpdateBundleTest, WithoutAnExchangeTwoRenamesWithRollback) {
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  BundleInstallOptions options;
  options.renames.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };

  // The fallback replaces the bundle.
  Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", options);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_whole_file(bundle_ / "kelvors-mods"), "new");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"app"});

  // The second rename fails: the old bundle is moved back.
  const auto current = describe_tree(tmp_.path());
  int renames = 0;
  options.renames.rename = [&renames](const fs::path& from, const fs::path& to) {
    if (++renames == 2) return EXDEV;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  installed = install_update_bundle(bundle_, archive, "kelvors-mods", options);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "Failed to move the new app into place: Invalid cross-device link (os error 18)");
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(describe_tree(tmp_.path()), current);
}

TEST_F(UpdateBundleTest, AFolderBesideTheBundleThatCannotBeMadeFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
  fs::permissions(bundle_.parent_path(), fs::perms(0555));
  const Status installed = install_update_bundle(bundle_, make_tar_gz({tar_folder("app/")}), "kelvors-mods");
  fs::permissions(bundle_.parent_path(), fs::perms(0755));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "Failed to move the new app into place: Permission denied (os error 13)");
  EXPECT_EQ(describe_tree(tmp_.path()), before_);
}

// The program copied somewhere that holds other things of the user's: an update there would delete
// them with the old build, so it changes nothing and says where the program would have to be.
TEST(UpdateBundleFolders, AFolderThatIsNotAnInstallFolderKeepsEveryByte) {
  TempDir tmp;
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  struct Case {
    const char* what;
    fs::path folder;
    std::vector<std::pair<std::string, std::string>> files;  // beside the program
    bool marker_folder = false;  // a folder by the marker's name, which does not make an install folder
  };
  const std::vector<Case> cases = {
      {"~/.local/bin", tmp.path() / "home" / ".local" / "bin",
       {{"mytool", "#!/bin/sh\necho mine\n"}, {"backup-script.sh", "rsync -a ~ /mnt\n"}, {"notes.txt", "todo\n"}}},
      {"a build folder", tmp.path() / "src" / "build" / "src", {{"CMakeFiles.txt", "x"}, {"libkm_core.a", "!<arch>"}}, true},
      {"Downloads", tmp.path() / "home" / "Downloads", {{"holiday.jpg", std::string(4096, '\xff')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.folder);
    write_whole_file(c.folder / "kelvors-mods", "old");
    fs::permissions(c.folder / "kelvors-mods", fs::perms(0755));
    for (const auto& [name, bytes] : c.files) write_whole_file(c.folder / name, bytes);
    if (c.marker_folder) fs::create_directory(c.folder / "kelvors-mods.install");
    const auto before = describe_tree(tmp.path());
    const Status installed = install_update_bundle(c.folder, archive, "kelvors-mods");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Failed to move the new app into place: the program is not in an install folder of "
                                 "its own (" + c.folder.string() + " holds no kelvors-mods.install); it would have to "
                                 "be in the folder the install step makes, <prefix>/lib/kelvors-mods/ (cmake --install "
                                 "<build folder> --prefix <prefix>)");
    EXPECT_EQ(describe_tree(tmp.path()), before);
  }
  const fs::path linked = tmp.path() / "linked";
  fs::create_directories(linked);
  write_whole_file(tmp.path() / "elsewhere", "marker");
  fs::create_symlink(tmp.path() / "elsewhere", linked / "kelvors-mods.install");
  EXPECT_FALSE(is_install_folder(linked));
  EXPECT_FALSE(install_update_bundle(linked, archive, "kelvors-mods").ok());
}

// What an update leaves beside the install folder when it is killed: its temporary folder, a full
// copy of the application. The next update (and the next start) removes such folders, and only
// those: a folder of the user's with a like name, or one another install holds, stays.
TEST_F(UpdateBundleTest, LeftoverCopiesGoWithTheNextUpdate) {
  const fs::path parent = bundle_.parent_path();
  const auto leftover = [&](const std::string& name, const std::string& inside) {
    fs::create_directories(parent / name / inside / "app");
    write_whole_file(parent / name / inside / "app" / "kelvors-mods", "a copy");
  };
  leftover(".app.update-a1B2c3", "new");
  leftover(".app.update-Zz9y8x", "old");
  leftover(".app.update-f4iled", "failed");
  fs::permissions(parent / ".app.update-Zz9y8x" / "old" / "app", fs::perms(0555));
  leftover(".app.update-mine42", "photos");    // the user's: other content
  leftover(".app.update-toolong1", "new");     // not a name mkdtemp makes
  leftover(".other.update-q1w2e3", "new");     // beside another folder's name
  leftover(".app.update-held00", "new");       // an install running now
  const int held = ::open((parent / ".app.update-held00").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods");
  ASSERT_TRUE(installed.ok()) << installed.error();
  std::vector<std::string> beside = beside_bundle();
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".app.update-held00", ".app.update-mine42", ".app.update-toolong1",
                                              ".other.update-q1w2e3", "app"}));

  // Released, the held one goes at the next start (of the program in the install folder).
  ::close(held);
  remove_leftover_update_copies(bundle_ / "kelvors-mods");
  beside = beside_bundle();
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".app.update-mine42", ".app.update-toolong1", ".other.update-q1w2e3", "app"}));
}

// The build an install swapped out, kept for the relaunch: put back, or removed when dropped.
TEST_F(UpdateBundleTest, ThePreviousBuildIsKeptUntilDroppedOrPutBack) {
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  const auto old_bundle = describe_tree(bundle_);
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchanged" : "two renames");
    BundleInstallOptions options;
    if (!exchange) options.renames.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    PreviousBuild previous;
    options.keep_previous = &previous;
    ASSERT_TRUE(install_update_bundle(bundle_, archive, "kelvors-mods", options).ok());
    EXPECT_FALSE(previous.empty());
    EXPECT_EQ(read_whole_file(bundle_ / "kelvors-mods"), "new");
    EXPECT_EQ(beside_bundle().size(), 2u);
    const Status restored = previous.restore();
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_TRUE(previous.empty());
    EXPECT_EQ(describe_tree(bundle_), old_bundle);
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"app"});
    EXPECT_EQ(previous.restore().error(), "no previous build is kept");
  }
  {
    PreviousBuild previous;
    BundleInstallOptions options;
    options.keep_previous = &previous;
    ASSERT_TRUE(install_update_bundle(bundle_, archive, "kelvors-mods", options).ok());
  }
  EXPECT_EQ(read_whole_file(bundle_ / "kelvors-mods"), "new");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"app"});
}

}  // namespace
}  // namespace km
