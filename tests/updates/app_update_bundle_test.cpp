#include "updates/app_update_bundle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "support/temp_dir.h"
#include "updates/app_update_test_support.h"

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;

class UpdateBundleTest : public ::testing::Test {
 protected:
  // The install step's layout: the build folder opt/app-0.1.23 and the install path opt/app, a link
  // to it.
  void SetUp() override {
    bundle_ = tmp_.path() / "opt" / "app";
    fs::create_directories(tmp_.path() / "opt" / "app-0.1.23");
    write_whole_file(tmp_.path() / "opt" / "app-0.1.23" / "kelvors-mods", "old");
    write_install_marker(tmp_.path() / "opt" / "app-0.1.23");
    fs::create_directory_symlink("app-0.1.23", bundle_);
    before_ = describe_tree(tmp_.path());
  }
  std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle_.parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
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
      {"the program as a link",
       make_tar_gz({tar_folder("app/"), tar_file("app/real", "x", 0755), tar_symlink("app/kelvors-mods", "real")}),
       "the update archive holds no kelvors-mods program in its folder"},
      {"a program that may not be run",
       make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0644), tar_marker("app/")}),
       "the update archive's kelvors-mods is not an executable file"},
      {"no install folder marker", make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755)}),
       "the update archive holds no kelvors-mods.install in its folder"},
      {"the marker as a link",
       make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_file("app/marker", "x"),
                    tar_symlink("app/kelvors-mods.install", "marker")}),
       "the update archive holds no kelvors-mods.install in its folder"},
      // Each link is resolved through the links before it: l2 is the top folder itself, so
      // sub/l2/sub/l2/../.. lies two folders above it although it reads as staying inside.
      {"a link through a chain of links",
       make_tar_gz(with(
           {tar_folder("app/sub/"), tar_symlink("app/sub/l2", ".."), tar_symlink("app/x", "sub/l2/sub/l2/../..")})),
       "the update archive holds an entry that is not allowed: app/x"},
      // x reads as app/d/l/../.., inside while l is unknown; l, unpacked after it, is app/d, so x
      // is the top folder's parent.
      {"a link through a link that comes after it",
       make_tar_gz(with({tar_folder("app/d/"), tar_symlink("app/x", "d/l/../.."), tar_symlink("app/d/l", "../d")})),
       "the update archive holds an entry that is not allowed: app/x"},
      {"a loop of links", make_tar_gz(with({tar_symlink("app/a", "b"), tar_symlink("app/b", "a")})),
       "the update archive holds an entry that is not allowed: app/b"},
      {"a plain tar", make_tar_gz(exe(), false),
       "the update archive could not be read: not a gzip-compressed tar archive"},
      {"an empty archive", make_tar_gz({}), "the update archive must hold exactly one folder at its top"},
      {"not an archive", "hello", "the update archive could not be read: Unrecognized archive format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status installed = install_update_bundle(bundle_, c.archive, "kelvors-mods", "0.1.24");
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
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", "0.1.24", options);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "the update archive unpacks to more than 2048 bytes");
  EXPECT_EQ(describe_tree(tmp_.path()), before_);
}

TEST_F(UpdateBundleTest, LinksInsideAndSetIdBits) {
  // Links inside, also through other links: lib/up is the top folder, lib/up/lib/main the program.
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 04755), tar_folder("app/lib/"),
                   tar_symlink("app/lib/main", "../kelvors-mods"), tar_symlink("app/lib/up", ".."),
                   tar_symlink("app/chain", "lib/up/lib/up/lib/main"), tar_marker("app/")});
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", "0.1.24");
  ASSERT_TRUE(installed.ok()) << installed.error();
  const std::map<std::string, std::string> expected = {
      {"kelvors-mods", "f:new 493"},
      {"lib", "d 493"},
      {"lib/main", "l:../kelvors-mods 511"},
      {"lib/up", "l:.. 511"},
      {"chain", "l:lib/up/lib/up/lib/main 511"},
      {"kelvors-mods.install", "f:" + std::string(kTestMarkerText) + " 420"}};
  EXPECT_EQ(describe_tree(bundle_), expected);
  EXPECT_EQ(fs::read_symlink(bundle_), "app-0.1.24");
  EXPECT_EQ(beside_bundle(), (std::vector<std::string>{"app", "app-0.1.24"}));
}

// The switch is a rename of the new build beside the link, a new link, and its rename over the
// install path (at once here, where no relaunch waits for the new build's word). A failure at any of them leaves every
// byte as it was; with none, the link leads to the new build and the previous one is gone.
TEST_F(UpdateBundleTest, AFailedStepOfTheSwitchChangesNothing) {
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  const std::vector<std::pair<int, std::string>> failures = {
      {EXDEV, "Invalid cross-device link (os error 18)"},
      {ENOSPC, "the disk that holds " + (tmp_.path() / "opt").string() +
                   " is full; free some space on it and try the update again."},
      {EIO, "Input/output error (os error 5)"},
  };
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE("step " + std::to_string(failing));
    const auto& [error, text] = failures[static_cast<size_t>(failing - 1) % failures.size()];
    int step = 0;
    const BundleFileOps system = system_bundle_file_ops();
    BundleInstallOptions options;
    options.file_ops.rename = [&, system](const fs::path& from, const fs::path& to) {
      return ++step == failing ? error : system.rename(from, to);
    };
    options.file_ops.make_link = [&, system](const std::string& target, const fs::path& at) {
      return ++step == failing ? error : system.make_link(target, at);
    };
    const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", "0.1.24", options);
    if (failing == 4) {
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_EQ(step, 3);
      EXPECT_EQ(read_whole_file(bundle_ / "kelvors-mods"), "new");
      EXPECT_EQ(beside_bundle(), (std::vector<std::string>{"app", "app-0.1.24"}));
      break;
    }
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Failed to move the new app into place: " + text);
    EXPECT_EQ(describe_tree(tmp_.path()), before_);
  }
}

// The install path as the program finds it from its own canonical path, and what counts as the
// link the install step makes.
TEST_F(UpdateBundleTest, TheInstallPathIsTheLinkToTheRunningBuild) {
  const fs::path opt = tmp_.path() / "opt";
  EXPECT_EQ(linked_build_name(bundle_), "app-0.1.23");
  fs::create_directories(tmp_.path() / "lib" / "kelvors-mods-0.1.23");
  write_install_marker(tmp_.path() / "lib" / "kelvors-mods-0.1.23");
  fs::create_directory_symlink("kelvors-mods-0.1.23", tmp_.path() / "lib" / "kelvors-mods");
  const fs::path running = tmp_.path() / "lib" / "kelvors-mods-0.1.23" / "kelvors-mods";
  EXPECT_EQ(executable_through_install_link(running), tmp_.path() / "lib" / "kelvors-mods" / "kelvors-mods");
  // A build beside it that the link does not lead to, and a program elsewhere, keep their paths.
  fs::create_directories(tmp_.path() / "lib" / "kelvors-mods-0.1.22");
  write_install_marker(tmp_.path() / "lib" / "kelvors-mods-0.1.22");
  const fs::path other = tmp_.path() / "lib" / "kelvors-mods-0.1.22" / "kelvors-mods";
  EXPECT_EQ(executable_through_install_link(other), other);
  EXPECT_EQ(executable_through_install_link(tmp_.path() / "bin" / "kelvors-mods"),
            tmp_.path() / "bin" / "kelvors-mods");

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // makes the install path
  };
  fs::create_directories(opt / "unmarked");
  fs::create_directories(opt / "earlier" / "x");
  write_install_marker(opt / "earlier");
  const std::vector<Case> cases = {
      {"a folder, as an earlier install step made it",
       [&](const fs::path& at) {
         fs::create_directory(at);
         write_install_marker(at);
       }},
      {"a link with a path in it",
       [&](const fs::path& at) { fs::create_directory_symlink("earlier/../app-0.1.23", at); }},
      {"an absolute link", [&](const fs::path& at) { fs::create_directory_symlink(opt / "app-0.1.23", at); }},
      {"a link to a folder without the marker",
       [&](const fs::path& at) { fs::create_directory_symlink("unmarked", at); }},
      {"a link to a link", [&](const fs::path& at) { fs::create_directory_symlink("app", at); }},
      {"a link that leads nowhere", [&](const fs::path& at) { fs::create_directory_symlink("gone", at); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = opt / ("path" + std::to_string(++n));
    c.make(at);
    EXPECT_EQ(linked_build_name(at), std::nullopt);
  }
}

TEST_F(UpdateBundleTest, AFolderBesideTheBundleThatCannotBeMadeFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
  fs::permissions(bundle_.parent_path(), fs::perms(0555));
  const Status installed = install_update_bundle(bundle_, make_tar_gz({tar_folder("app/")}), "kelvors-mods", "0.1.24");
  fs::permissions(bundle_.parent_path(), fs::perms(0755));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "Failed to move the new app into place: the folder " + bundle_.parent_path().string() +
                                   " cannot be written (Permission denied (os error 13)); update the program as the "
                                   "user who installed it, or install it once more into a folder you can write.");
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
      {"~/.local/bin",
       tmp.path() / "home" / ".local" / "bin",
       {{"mytool", "#!/bin/sh\necho mine\n"}, {"backup-script.sh", "rsync -a ~ /mnt\n"}, {"notes.txt", "todo\n"}}},
      {"a build folder",
       tmp.path() / "src" / "build" / "src",
       {{"CMakeFiles.txt", "x"}, {"libkm_core.a", "!<arch>"}},
       true},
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
    const Status installed = install_update_bundle(c.folder, archive, "kelvors-mods", "0.1.24");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(),
              "Failed to move the new app into place: the program is not in an install folder of "
              "its own (" +
                  c.folder.string() +
                  " holds no kelvors-mods.install); it would have to "
                  "be in the folder the install step makes, <prefix>/lib/kelvors-mods/ (cmake --install "
                  "<build folder> --prefix <prefix>)");
    EXPECT_EQ(describe_tree(tmp.path()), before);
  }
  const fs::path linked = tmp.path() / "linked";
  fs::create_directories(linked);
  write_whole_file(tmp.path() / "elsewhere", "marker");
  fs::create_symlink(tmp.path() / "elsewhere", linked / "kelvors-mods.install");
  EXPECT_FALSE(is_install_folder(linked));
  EXPECT_FALSE(install_update_bundle(linked, archive, "kelvors-mods", "0.1.24").ok());
}

// What an update leaves beside the install path when it is killed: its temporary folder, and a
// whole build that the link does not lead to. The next update (and the next start) removes such
// folders, and only those: a folder of the user's with a like name, and one another process
// holds, stay.
TEST_F(UpdateBundleTest, LeftoverCopiesGoWithTheNextUpdate) {
  const fs::path parent = bundle_.parent_path();
  const auto leftover = [&](const std::string& name, const std::string& inside) {
    fs::create_directories(parent / name / inside / "app");
    write_whole_file(parent / name / inside / "app" / "kelvors-mods", "a copy");
  };
  leftover(".app.update-a1B2c3", "new");
  leftover(".app.update-Zz9y8x", "link");
  leftover(".app.update-b4ckup", "back");
  fs::permissions(parent / ".app.update-Zz9y8x" / "link" / "app", fs::perms(0555));
  leftover(".app.update-mine42", "photos");  // the user's: other content
  leftover(".app.update-toolong1", "new");   // not a name mkdtemp makes
  leftover(".other.update-q1w2e3", "new");   // beside another folder's name
  leftover(".app.update-held00", "new");     // an install running now
  const auto build = [&](const std::string& name, bool marked) {
    fs::create_directories(parent / name / "lib");
    write_whole_file(parent / name / "kelvors-mods", "a build");
    if (marked) write_install_marker(parent / name);
  };
  build("app-0.1.22", true);  // switched away from, or put beside and never switched to
  fs::permissions(parent / "app-0.1.22" / "lib", fs::perms(0555));
  build("app-notes", false);                    // the user's: no marker
  build("other-0.1.22", true);                  // beside another install path's name
  build("app-0.1.21", true);                    // the previous build that a watcher holds now
  fs::create_directory(parent / "app-0.1.20");  // emptied by a removal that was killed
  const int held = ::open((parent / ".app.update-held00").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int held_build = ::open((parent / "app-0.1.21").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GE(held_build, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::flock(held_build, LOCK_EX), 0);

  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", "0.1.24");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(beside_bundle(), (std::vector<std::string>{".app.update-held00", ".app.update-mine42",
                                                       ".app.update-toolong1", ".other.update-q1w2e3", "app",
                                                       "app-0.1.21", "app-0.1.24", "app-notes", "other-0.1.22"}));

  // Released, the held ones go at the next start (of the program through the install path).
  ::close(held);
  ::close(held_build);
  remove_leftover_update_copies(bundle_ / "kelvors-mods");
  EXPECT_EQ(beside_bundle(),
            (std::vector<std::string>{".app.update-mine42", ".app.update-toolong1", ".other.update-q1w2e3", "app",
                                      "app-0.1.24", "app-notes", "other-0.1.22"}));
}

// A build on trial: the install path leads to it and the previous build's link beside it names the
// build that ran before. The start-up's clean-up keeps that previous build (and removes every other
// leftover), a third build's install waits for the trial and changes nothing, and a previous
// build's link that names no other build is removed by the clean-up.
TEST_F(UpdateBundleTest, ABuildOnTrialKeepsThePreviousBuildAndAThirdBuildWaits) {
  const fs::path opt = tmp_.path() / "opt";
  const auto build = [&](const std::string& name) {
    fs::create_directory(opt / name);
    write_whole_file(opt / name / "kelvors-mods", name);
    write_install_marker(opt / name);
  };
  build("app-0.1.24");
  build("app-0.1.22");  // a leftover of an earlier update
  fs::remove(bundle_);
  fs::create_directory_symlink("app-0.1.24", bundle_);
  fs::create_directory_symlink("app-0.1.23", opt / "app.previous");

  const std::optional<BuildOnTrial> trial = build_on_trial(bundle_);
  ASSERT_TRUE(trial.has_value());
  EXPECT_EQ(trial->link, bundle_);
  EXPECT_EQ(trial->build, "app-0.1.24");
  EXPECT_EQ(trial->previous, "app-0.1.23");
  EXPECT_EQ(build_being_tried(bundle_ / "kelvors-mods", false), "0.1.24");
  EXPECT_EQ(build_being_tried(opt / "app-0.1.24" / "kelvors-mods", false), std::nullopt);

  remove_leftover_update_copies(bundle_ / "kelvors-mods");
  EXPECT_EQ(beside_bundle(), (std::vector<std::string>{"app", "app-0.1.23", "app-0.1.24", "app.previous"}));

  const auto before = describe_tree(tmp_.path());
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", "0.1.25");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "0.1.24 is still being tried on this computer; the update to 0.1.25 can start once 0.1.24 has proven "
            "itself: keep it open for at least 20 s, close it, and start it again.");
  EXPECT_EQ(describe_tree(tmp_.path()), before);

  struct Stale {
    const char* what;
    std::string target;
  };
  for (const Stale& stale : std::vector<Stale>{{"the build the install path leads to", "app-0.1.24"},
                                               {"a build that has gone", "app-0.1.19"},
                                               {"a path that is not a build's name", "../elsewhere"}}) {
    SCOPED_TRACE(stale.what);
    fs::remove(opt / "app.previous");
    fs::create_directory_symlink(stale.target, opt / "app.previous");
    EXPECT_FALSE(build_on_trial(bundle_).has_value());
    remove_leftover_update_copies(bundle_ / "kelvors-mods");
    EXPECT_EQ(beside_bundle(), (std::vector<std::string>{"app", "app-0.1.24"}));
    build("app-0.1.23");
  }
  // A file of the user's by that name is not a link of ours.
  fs::remove_all(opt / "app-0.1.23");
  write_whole_file(opt / "app.previous", "mine");
  remove_leftover_update_copies(bundle_ / "kelvors-mods");
  EXPECT_EQ(beside_bundle(), (std::vector<std::string>{"app", "app-0.1.24", "app.previous"}));
}

// The new build, kept for the relaunch: it lies beside the install path, which still leads to the
// current build; no start-up's clean-up takes it (or the current build) while it is kept, and
// dropping it leaves everything as it was.
TEST_F(UpdateBundleTest, ThePendingBuildWaitsBesideTheUntouchedLinkUntilDropped) {
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  BundleInstallOptions options;
  PendingBuild pending;
  options.keep_pending = &pending;
  ASSERT_TRUE(install_update_bundle(bundle_, archive, "kelvors-mods", "0.1.24", options).ok());
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(read_whole_file(bundle_ / "kelvors-mods"), "old");
  EXPECT_EQ(pending.current(), tmp_.path() / "opt" / "app-0.1.23");
  EXPECT_EQ(read_whole_file(pending.fresh() / "kelvors-mods"), "new");
  EXPECT_EQ(fs::read_symlink(pending.prepared_link()), "app-0.1.24");
  remove_leftover_update_copies(bundle_ / "kelvors-mods");
  const auto beside = beside_bundle();
  ASSERT_EQ(beside.size(), 4u);
  EXPECT_EQ(tmp_.path() / "opt" / beside[0], pending.temp());
  EXPECT_EQ(std::vector<std::string>(beside.begin() + 1, beside.end()),
            (std::vector<std::string>{"app", "app-0.1.23", "app-0.1.24"}));

  pending = PendingBuild();
  EXPECT_EQ(describe_tree(tmp_.path()), before_);
}

// An install that cannot go ahead says what happened and what to do, and changes nothing.
TEST_F(UpdateBundleTest, AnInstallThatCannotGoAheadSaysWhyInAWholeSentence) {
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  const fs::path opt = tmp_.path() / "opt";
  const std::string another_copy =
      "Failed to move the new app into place: another copy of Kelvor's Mods is installing an update at the same "
      "time; let it finish, then start the program again.";
  struct Case {
    const char* what;
    std::function<int()> arrange;  // answers a descriptor to close afterwards, or -1
    std::string error;
  };
  const auto hold = [](const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  };
  const std::vector<Case> cases = {
      {"another copy installs now, holding the current build", [&] { return hold(opt / "app-0.1.23"); }, another_copy},
      {"another copy put the same version beside it and waits for its word",
       [&] {
         fs::create_directory(opt / "app-0.1.24");
         write_install_marker(opt / "app-0.1.24");
         return hold(opt / "app-0.1.24");
       },
       another_copy},
      {"a folder of the user's by the new build's name",
       [&] {
         fs::create_directory(opt / "app-0.1.24");
         write_whole_file(opt / "app-0.1.24" / "notes.txt", "mine");
         return -1;
       },
       "Failed to move the new app into place: " + (opt / "app-0.1.24").string() +
           " is already there and is not a build an update left; move it away and try the update again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int held = c.arrange();
    const auto before = describe_tree(tmp_.path());
    const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", "0.1.24");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(describe_tree(tmp_.path()), before);
    if (held >= 0) ::close(held);
    fs::remove_all(opt / "app-0.1.24");
  }
}

// A copy that started before another copy's update was done finds the install path on the offered
// build already: it says so, not that an update is under way, and changes nothing.
TEST_F(UpdateBundleTest, AnUpdateAnotherCopyHasInstalledAlreadySaysSo) {
  const fs::path opt = tmp_.path() / "opt";
  fs::create_directory(opt / "app-0.1.24");
  write_whole_file(opt / "app-0.1.24" / "kelvors-mods", "newer");
  write_install_marker(opt / "app-0.1.24");
  // The other copy's update is done: the install path leads to the new build, the previous one is gone.
  fs::remove(bundle_);
  fs::create_directory_symlink("app-0.1.24", bundle_);
  fs::remove_all(opt / "app-0.1.23");
  const auto before = describe_tree(tmp_.path());
  const std::string archive =
      make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755), tar_marker("app/")});
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods", "0.1.24");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "Failed to move the new app into place: another copy of Kelvor's Mods has installed 0.1.24 already; "
            "close this copy and start the program again to use it.");
  EXPECT_EQ(describe_tree(tmp_.path()), before);
}

}  // namespace
}  // namespace km
