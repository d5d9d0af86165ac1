#include "updates/app_update_bundle.h"

#include <gtest/gtest.h>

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
    return std::vector<TarEntry>{tar_folder(top), tar_file(std::string(top) + "kelvors-mods", "new", 0755)};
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
  const std::string archive = make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 04755),
                                           tar_folder("app/lib/"), tar_symlink("app/lib/main", "../kelvors-mods")});
  const Status installed = install_update_bundle(bundle_, archive, "kelvors-mods");
  ASSERT_TRUE(installed.ok()) << installed.error();
  const std::map<std::string, std::string> expected = {
      {"kelvors-mods", "f:new 493"}, {"lib", "d 493"}, {"lib/main", "l:../kelvors-mods 511"}};
  EXPECT_EQ(describe_tree(bundle_), expected);
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"app"});
}

TEST_F(UpdateBundleTest, WithoutAnExchangeTwoRenamesWithRollback) {
  const std::string archive = make_tar_gz({tar_folder("app/"), tar_file("app/kelvors-mods", "new", 0755)});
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
  EXPECT_EQ(installed.error(), "failed to create temporary directory: Permission denied (os error 13)");
  EXPECT_EQ(describe_tree(tmp_.path()), before_);
}

}  // namespace
}  // namespace km
