#include "addons/install.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "addons/addon_installed_state.h"
#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "addons/folder_moves.h"
#include "addons/keep_store.h"
#include "addons/leftovers.h"
#include "addons/mod_folders.h"
#include "addons/mod_locks.h"
#include "addons/toc.h"
#include "archive/zip_writer.h"
#include "catalog/catalog.h"
#include "core/sha256.h"
#include "core/text.h"
#include "step_latch.h"
#include "support/temp_tree.h"
#include "support/test_mod_id.h"
#include "sweep_mod.h"

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// A keep file in a folder the mod lists and the zips never carry, and a seed file.
CatalogMod sample_mod() {
  CatalogMod mod = testing::three_folder_mod();
  mod.folders.push_back("Missing");
  mod.keep.push_back("Missing/x.lua");
  mod.seed_files = {{"Foo/seed.lua", "seed"}};
  return mod;
}

std::string zip_v1() {
  return make_zip({ZipEntry::file("Foo/Foo.toc", "## Version: 1.0\n"), ZipEntry::file("Foo/Settings.lua", "default1"),
                   ZipEntry::file("Bar/Bar.toc", "## Version: 1.0\n"), ZipEntry::file("PlugOne/x.lua", "one")});
}
std::string zip_v2() {
  return make_zip({ZipEntry::file("Foo/Foo.toc", "## Version: 2.0\n"), ZipEntry::file("Foo/Settings.lua", "default2"),
                   ZipEntry::file("Bar/Bar.toc", "## Version: 2.0\n"), ZipEntry::file("PlugTwo/x.lua", "two")});
}

// Renames within one folder work; between folders they fail as between two file systems.
std::error_code cross_device_between_folders(const fs::path& from, const fs::path& to) {
  if (from.parent_path() != to.parent_path()) return std::make_error_code(std::errc::cross_device_link);
  return system_rename(from, to);
}

class InstallCycle : public ::testing::Test {
 protected:
  testing::TempDir root;
  AddonPaths paths = testing::addon_paths_in(root.path());
  CatalogMod mod = sample_mod();

  Result<InstallOutcome> install(const std::string& zip, const std::vector<std::string>& skip = {},
                                 const ModFileOps& files = shipped_file_ops()) {
    return install_from_zip(paths, mod, zip, sha256_hex(zip), skip, files);
  }
  Tree addons() { return snapshot(paths.addons_dir); }
  Tree backup() { return snapshot(paths.data_dir / "backups/kmod"); }
};

TEST_F(InstallCycle, FirstInstallWritesSeedsAndMakesNoBackup) {
  write_text(paths.data_dir / "backups/kmod/meta.json", R"({"folders":[],"uninstalled":true})");
  auto outcome = install(zip_v1());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, (InstallOutcome{std::nullopt, "1.0", true, {"Bar", "Foo", "PlugOne"}}));
  EXPECT_EQ(addons(), (Tree{{"Bar", "<dir>"},
                            {"Bar/Bar.toc", "## Version: 1.0\n"},
                            {"Foo", "<dir>"},
                            {"Foo/Foo.toc", "## Version: 1.0\n"},
                            {"Foo/Settings.lua", "default1"},
                            {"Foo/seed.lua", "seed"},
                            {"PlugOne", "<dir>"},
                            {"PlugOne/x.lua", "one"}}));
  EXPECT_EQ(backup(), (Tree{{"meta.json", R"({"folders":[],"uninstalled":true})"}}));  // an earlier backup stays
  EXPECT_FALSE(fs::exists(paths.data_dir / "staging/kmod"));
  EXPECT_FALSE(fs::exists(paths.data_dir / "backups/kmod.new"));
}

TEST_F(InstallCycle, ExistingSeedFileIsKept) {
  mod.seed_files = {{"Foo/Settings.lua", "seed"}};
  ASSERT_TRUE(install(zip_v1()).ok());
  EXPECT_EQ(read_text(paths.addons_dir / "Foo/Settings.lua"), "default1");
}

TEST_F(InstallCycle, UpdateKeepsUserFilesAndBacksUpWhatItReplaced) {
  ASSERT_TRUE(install(zip_v1()).ok());
  write_text(paths.addons_dir / "Foo/Settings.lua", "mine");
  auto outcome = install(zip_v2());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, (InstallOutcome{"1.0", "2.0", true, {"Bar", "Foo", "PlugTwo"}}));
  EXPECT_EQ(read_text(paths.addons_dir / "Foo/Settings.lua"), "mine");
  EXPECT_FALSE(fs::exists(paths.addons_dir / "PlugOne"));  // dropped pattern folder set aside
  const Tree saved = backup();
  EXPECT_EQ(saved.at("meta.json"),
            "{\n  \"version\": \"1.0\",\n  \"folders\": [\n    \"PlugOne\",\n    \"Bar\",\n    \"Foo\"\n  ],\n"
            "  \"uninstalled\": false\n}");
  EXPECT_EQ(saved.at("PlugOne/x.lua"), "one");
  EXPECT_EQ(saved.at("Foo/Settings.lua"), "mine");
}

TEST_F(InstallCycle, ReinstallOfIdenticalBytesNeedsNoRestart) {
  ASSERT_TRUE(install(zip_v2()).ok());
  auto outcome = install(zip_v2());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, (InstallOutcome{"2.0", "2.0", false, {"Bar", "Foo", "PlugTwo"}}));
  EXPECT_EQ(read_backup_meta(paths.data_dir, ModId::parse("kmod").value())->folders,
            (std::vector<std::string>{"Bar", "Foo", "PlugTwo"}));
}

TEST_F(InstallCycle, SwitchedOffFolderIsSetAsideButTheMainFolderAlwaysComes) {
  ASSERT_TRUE(install(zip_v1()).ok());
  auto outcome = install(zip_v2(), {"Bar", "Foo"});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->folders, (std::vector<std::string>{"Foo", "PlugTwo"}));
  EXPECT_TRUE(outcome->restart_needed);
  EXPECT_FALSE(fs::exists(paths.addons_dir / "Bar"));
  EXPECT_EQ(read_backup_meta(paths.data_dir, ModId::parse("kmod").value())->folders,
            (std::vector<std::string>{"Bar", "PlugOne", "Foo"}));
}

TEST_F(InstallCycle, RefusalsBeforeTheSwapLeaveAddOnsUntouched) {
  ASSERT_TRUE(install(zip_v1()).ok());
  const Tree before = addons();
  const std::string no_main = make_zip({ZipEntry::file("Bar/Bar.toc", "x")});
  auto missing = install(no_main);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the zip has no Foo folder");
  auto mismatch = install_from_zip(paths, mod, zip_v2(), std::string(64, '0'), {});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "The download did not match its checksum (expected " + std::string(64, '0') + ", got " +
                                  sha256_hex(zip_v2()) + "). Nothing was changed.");
  EXPECT_EQ(addons(), before);
  EXPECT_FALSE(fs::exists(paths.data_dir / "staging/kmod"));
}

// The zip's entries are checked while the checksum is computed; what the checks find still comes
// after the checksum and the mod id.
TEST_F(InstallCycle, TheChecksumAndTheModIdAnswerBeforeTheZipsOwnFaults) {
  const std::string escaping =
      make_zip({ZipEntry::file("Foo/Foo.toc", "## Version: 3.0\n"), ZipEntry::file("../x", "x")});
  auto mismatch = install_from_zip(paths, mod, escaping, std::string(64, '0'), {});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "The download did not match its checksum (expected " + std::string(64, '0') + ", got " +
                                  sha256_hex(escaping) + "). Nothing was changed.");
  EXPECT_FALSE(fs::exists(paths.data_dir));

  // An id that is not a plain name never comes as far as an install: the catalog's check, which
  // makes every id an operation takes, refuses it.
  const ListedMod odd{.id = "../kmod", .name = mod.name, .latest = mod.latest, .folders = mod.folders};
  const Result<CatalogMod> not_plain = checked_catalog_mod(odd);
  ASSERT_FALSE(not_plain.ok());
  EXPECT_EQ(not_plain.error(), "mod id ../kmod is not a plain name");

  auto refused = install(escaping);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "zip entry ../x points outside its folder");
  EXPECT_FALSE(fs::exists(paths.addons_dir / "Foo"));
  EXPECT_FALSE(fs::exists(root.path() / "x"));
}

// A download hashed on its way in is checked by the digest it arrived with, under the same rules
// as a digest of the bytes; a mismatch touches nothing. The last case holds bytes that would
// match: the digest handed in decides, so bytes that changed after hashing are never trusted.
TEST_F(InstallCycle, AHashedDownloadIsCheckedByTheDigestItArrivedWith) {
  const std::string zip = zip_v1();
  const std::string digest = sha256_hex(zip);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = sha256_hex("other bytes");
  auto mismatch = [](const std::string& expected, const std::string& actual) {
    return "The download did not match its checksum (expected " + expected + ", got " + actual +
           "). Nothing was changed.";
  };
  struct Case {
    const char* label;
    std::string actual;
    std::string expected;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"shorter expected text", digest, digest.substr(1), mismatch(digest.substr(1), digest)},
      {"longer expected text", digest, digest + "0", mismatch(digest + "0", digest)},
      {"the digest it arrived with differs", other, digest, mismatch(digest, other)},
      {"upper-case expected text", digest, upper, std::nullopt},
      {"expected text with spaces and a line break", digest, "  " + digest + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto outcome = install_from_hashed_zip(paths, mod, zip, c.actual, c.expected, {});
    if (c.error) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), *c.error);
      EXPECT_FALSE(fs::exists(paths.data_dir));
      EXPECT_FALSE(fs::exists(paths.addons_dir));
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(outcome->folders, (std::vector<std::string>{"Bar", "Foo", "PlugOne"}));
      EXPECT_EQ(read_text(paths.addons_dir / "Foo/Foo.toc"), "## Version: 1.0\n");
    }
  }
}

// Past the checksum both ways in are one install: the same outcomes, AddOns and backup.
TEST_F(InstallCycle, AHashedDownloadInstallsWhatItsBytesInstall) {
  testing::TempDir other_root;
  const AddonPaths other = testing::addon_paths_in(other_root.path());
  for (const std::string& zip : {zip_v1(), zip_v2()}) {
    auto by_bytes = install(zip, {"Bar"});
    auto by_digest = install_from_hashed_zip(other, mod, zip, sha256_hex(zip), sha256_hex(zip), {"Bar"});
    ASSERT_TRUE(by_bytes.ok()) << by_bytes.error();
    ASSERT_TRUE(by_digest.ok()) << by_digest.error();
    EXPECT_EQ(*by_digest, *by_bytes);
    EXPECT_EQ(snapshot(other.addons_dir), addons());
    EXPECT_EQ(snapshot(other.data_dir / "backups/kmod"), backup());
    write_text(paths.addons_dir / "Foo/Settings.lua", "mine");
    write_text(other.addons_dir / "Foo/Settings.lua", "mine");
  }
  EXPECT_FALSE(fs::exists(other.data_dir / "staging/kmod"));
}

TEST_F(InstallCycle, FailureOnTheThirdFolderRestoresTheStartingTree) {
  ASSERT_TRUE(install(zip_v1()).ok());
  write_text(paths.addons_dir / "PlugTwo", "a file where the folder must go");
  const Tree before = addons();
  const Tree backup_before = backup();
  auto outcome = install(zip_v2());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "could not install PlugTwo: Not a directory (os error 20)");
  EXPECT_EQ(addons(), before);
  EXPECT_EQ(backup(), backup_before);
  EXPECT_FALSE(fs::exists(paths.data_dir / "staging/kmod"));
}

TEST_F(InstallCycle, FailureWhileSettingAsideRestoresTheStartingTree) {
  ASSERT_TRUE(install(zip_v1()).ok());
  const Tree before = addons();
  // Foo cannot leave AddOns for the work folder: its rename fails and leaves a file where the copy would go.
  ModFileOps failing;
  failing.rename = [this](const fs::path& from, const fs::path& to) {
    if (from == paths.addons_dir / "Foo" &&
        to.parent_path() == work_dir(paths.addons_dir, ModId::parse("kmod").value()) / "old") {
      write_text(to, "");
      return std::make_error_code(std::errc::permission_denied);
    }
    return system_rename(from, to);
  };
  auto outcome = install(zip_v2(), {}, failing);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "could not set Foo aside: Not a directory (os error 20)");
  EXPECT_EQ(addons(), before);
  EXPECT_FALSE(fs::exists(paths.data_dir / "backups/kmod"));
}

TEST_F(InstallCycle, LeftoverTemporaryFolderWithFoldersIsMovedAsideNotDeleted) {
  write_text(paths.data_dir / "backups/kmod.new/Foo/Settings.lua", "only copy");
  ASSERT_TRUE(install(zip_v1()).ok());
  bool found = false;
  for (const auto& [path, content] : snapshot(paths.data_dir / "leftovers"))
    if (path.rfind("kmod.new-", 0) == 0 && path.size() > 12 && content == "only copy") found = true;
  EXPECT_TRUE(found);
}

TEST_F(InstallCycle, AKeepPathInAFolderTheZipDoesNotCarryStaysBehindWithItsFolder) {
  mod.folders.push_back("PlugOne");  // a keep path's folder is one the catalog names
  mod.keep = {"PlugOne/cfg.lua"};
  ASSERT_TRUE(install(zip_v1()).ok());
  write_text(paths.addons_dir / "PlugOne/cfg.lua", "mine");
  ASSERT_TRUE(install(zip_v2()).ok());  // carries PlugTwo, not PlugOne
  EXPECT_FALSE(fs::exists(paths.addons_dir / "PlugOne"));
  EXPECT_FALSE(fs::exists(paths.addons_dir / "PlugTwo/cfg.lua"));
  EXPECT_EQ(backup().at("PlugOne/cfg.lua"), "mine");
}

TEST_F(InstallCycle, AReadOnlyKeepFileDoesNotBlockUpdatesOrRollbacks) {
  const auto read_only = [](std::string name, std::string data) {
    return ZipEntry{std::move(name), std::move(data), uint8_t{0}, 0x01};  // MS-DOS read-only attribute
  };
  const std::string v1 =
      make_zip({ZipEntry::file("Foo/Foo.toc", "## Version: 1.0\n"), read_only("Foo/Settings.lua", "default1")});
  const std::string v2 =
      make_zip({ZipEntry::file("Foo/Foo.toc", "## Version: 2.0\n"), read_only("Foo/Settings.lua", "default2")});
  const fs::path kept = paths.addons_dir / "Foo/Settings.lua";
  ASSERT_TRUE(install(v1).ok());
  ASSERT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms(0444));
  fs::permissions(kept, fs::perms(0644));
  write_text(kept, "mine");
  fs::permissions(kept, fs::perms(0444));

  auto updated = install(v2);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(read_text(kept), "mine");
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms(0444));

  fs::permissions(kept, fs::perms(0644));
  write_text(kept, "newest");
  fs::permissions(kept, fs::perms(0444));
  auto back = rollback_task(paths, mod);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->new_version, "1.0");
  EXPECT_EQ(read_text(kept), "newest");  // the user's newest copy came back with the older version
}

// A keep file the update cannot read stops it before anything changes, in words that name the
// file, not those of a folder that cannot be written.
TEST_F(InstallCycle, AnUnreadableKeepFileStopsTheUpdateWithItsOwnWords) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file: run as an unprivileged user";
  ASSERT_TRUE(install(zip_v1()).ok());
  const fs::path kept = paths.addons_dir / "Foo/Settings.lua";
  write_text(kept, "mine");
  const Tree before = addons();
  fs::permissions(kept, fs::perms::none);
  auto updated = install(zip_v2());
  fs::permissions(kept, fs::perms(0644));
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), "Your own Foo/Settings.lua (" + path_display(kept) +
                                 ") cannot be read, so it could not be kept and nothing was changed: "
                                 "Permission denied (os error 13)");
  EXPECT_EQ(addons(), before);
  EXPECT_EQ(read_text(kept), "mine");
}

// A keep file the user made a link (to a file kept elsewhere) stays that link through an update.
TEST_F(InstallCycle, AKeepFileThatIsALinkStaysALink) {
  ASSERT_TRUE(install(zip_v1()).ok());
  const fs::path kept = paths.addons_dir / "Foo/Settings.lua";
  write_text(root.path() / "elsewhere/Settings.lua", "mine");
  fs::remove(kept);
  fs::create_symlink(root.path() / "elsewhere/Settings.lua", kept);
  auto updated = install(zip_v2());
  ASSERT_TRUE(updated.ok()) << updated.error();
  ASSERT_TRUE(fs::is_symlink(kept));
  EXPECT_EQ(fs::read_symlink(kept), root.path() / "elsewhere/Settings.lua");
  EXPECT_EQ(read_text(root.path() / "elsewhere/Settings.lua"), "mine");
}

TEST_F(InstallCycle, ATornBackupRecordStillLeavesTheBackupRestorable) {
  ASSERT_TRUE(install(zip_v1()).ok());
  ASSERT_TRUE(install(zip_v2()).ok());
  write_text(paths.data_dir / "backups/kmod/meta.json", "{\"version\": \"1.");
  const auto meta = read_backup_meta(paths.data_dir, ModId::parse("kmod").value());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*meta, (BackupMeta{std::nullopt, {"Bar", "Foo", "PlugOne"}, false}));
  auto back = rollback_task(paths, mod);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (InstallOutcome{"2.0", "1.0", true, {"Bar", "Foo", "PlugOne"}}));
  EXPECT_EQ(read_backup_meta(paths.data_dir, ModId::parse("kmod").value())->version, "2.0");
}

TEST_F(InstallCycle, TwoRollbacksGiveBackTheStartAndKeepFilesFollow) {
  ASSERT_TRUE(install(zip_v1()).ok());
  ASSERT_TRUE(install(zip_v2()).ok());
  const Tree start = addons();

  write_text(paths.addons_dir / "Foo/Settings.lua", "newest");
  auto back = rollback_task(paths, mod);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (InstallOutcome{"2.0", "1.0", true, {"PlugOne", "Bar", "Foo"}}));
  EXPECT_EQ(read_text(paths.addons_dir / "Foo/Settings.lua"), "newest");
  EXPECT_FALSE(fs::exists(paths.addons_dir / "PlugTwo"));

  write_text(paths.addons_dir / "Foo/Settings.lua", "default1");
  auto forth = rollback_task(paths, mod);
  ASSERT_TRUE(forth.ok()) << forth.error();
  EXPECT_EQ(forth->new_version, "2.0");
  EXPECT_EQ(addons(), start);
}

// A full disk where the player's keep file would go stops the rollback before anything moves: in
// the data folder's keep store (where it is saved before its folder moves), or in the restored
// version beside AddOns (where the store's copy is put before the swap). The player's file stays
// where it was, and the rollback, tried again with room, brings it into the restored version.
TEST_F(InstallCycle, AFullDiskForThePlayersKeepFileStopsTheRollbackBeforeAnythingMoves) {
  struct Case {
    std::string place;
    std::string answer;
  };
  const std::string full = "No space left on device (os error 28)";
  const std::vector<Case> cases = {
      {"keep", addons_texts::keep_file_not_saved("Foo/Settings.lua", full)},
      {".kelvors-mods-work-kmod", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    testing::TempDir fresh;
    paths = testing::addon_paths_in(fresh.path());
    ASSERT_TRUE(install(zip_v1()).ok());
    ASSERT_TRUE(install(zip_v2()).ok());
    write_text(paths.addons_dir / "Foo/Settings.lua", "mine");
    const Tree before = addons();
    const Tree backup_before = backup();
    ModFileOps full_disk;
    const auto is_there = [c](const fs::path& path) {
      return path.filename() == ".Settings.lua.km-copy" && path.native().find("/" + c.place + "/") != std::string::npos;
    };
    full_disk.write_failure = [is_there](const fs::path& path) {
      return is_there(path) ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    auto back = rollback_task(paths, mod, full_disk);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error(), c.answer);
    EXPECT_EQ(addons(), before);
    EXPECT_EQ(backup(), backup_before);

    auto again = rollback_task(paths, mod);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->new_version, "1.0");
    EXPECT_EQ(read_text(paths.addons_dir / "Foo/Settings.lua"), "mine");
  }
}

TEST_F(InstallCycle, UninstallThenRollbackRestoresTheFolders) {
  ASSERT_TRUE(install(zip_v2()).ok());
  const Tree start = addons();
  auto removed = uninstall_task(paths, mod);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, (InstallOutcome{"2.0", std::nullopt, true, {"Foo", "Bar", "PlugTwo"}}));
  EXPECT_TRUE(addons().empty());
  EXPECT_TRUE(read_backup_meta(paths.data_dir, ModId::parse("kmod").value())->uninstalled);

  auto again = uninstall_task(paths, mod);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "K Mod is not installed");

  auto restored = rollback_task(paths, mod);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored, (InstallOutcome{std::nullopt, "2.0", true, {"Foo", "Bar", "PlugTwo"}}));
  EXPECT_EQ(addons(), start);
  EXPECT_FALSE(fs::exists(paths.data_dir / "backups/kmod"));

  auto none = rollback_task(paths, mod);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "there is no earlier version of K Mod to go back to");
}

// The backup's folders are what the mod's own operations took out of AddOns: they all go back,
// even one the catalog no longer names, and nothing of them is deleted with the old backup. Only
// what is not there, or is no plain name, is passed over.
TEST_F(InstallCycle, ABackupPutsBackEveryFolderItHoldsWhateverTheCatalogNamesNow) {
  write_text(paths.data_dir / "backups/kmod/meta.json", R"({"folders":["Gone","../Away"]})");
  write_text(paths.data_dir / "backups/Away/x", "x");
  auto empty = rollback_task(paths, mod);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "the backup is empty");

  write_text(paths.data_dir / "backups/kmod/Other/x", "x");
  write_text(paths.data_dir / "backups/kmod/meta.json", R"({"folders":["Other","Gone","../Away"]})");
  auto result = rollback_task(paths, mod);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->folders, std::vector<std::string>{"Other"});
  EXPECT_EQ(addons(), (Tree{{"Other", "<dir>"}, {"Other/x", "x"}}));
  EXPECT_EQ(read_text(paths.data_dir / "backups/Away/x"), "x");
}

// A library folder two mods ship: its own mod, and a bigger one that bundles it.
CatalogMod library_mod() {
  CatalogMod mod{.id = test_mod_id("klib")};
  mod.name = "K Lib";
  mod.folders = {"KLib"};
  mod.toc = "KLib";
  return mod;
}
CatalogMod bundling_mod() {
  CatalogMod mod{.id = test_mod_id("kbig")};
  mod.name = "K Big";
  mod.folders = {"KBig", "KLib"};
  mod.toc = "KBig";
  return mod;
}
std::string folders_zip(const std::vector<std::pair<std::string, std::string>>& folder_versions) {
  std::vector<ZipEntry> entries;
  for (const auto& [folder, version] : folder_versions)
    entries.push_back(ZipEntry::file(folder + "/" + folder + ".toc", "## Version: " + version + "\n"));
  return make_zip(entries);
}

// Two updates at once that share a folder: the bundling mod's is held inside its locks while the
// library's starts and waits for the shared folder. Everything the library's update reads of the
// installed folders is what it then moves: its backup's record names the version its folders
// hold, its answer the version it replaced, and a rollback puts back what the page offers.
TEST_F(InstallCycle, TwoUpdatesSharingAFolderEachBackUpWhatTheirFoldersHold) {
  const CatalogMod lib = library_mod();
  const CatalogMod big = bundling_mod();
  const auto install_mod = [&](const CatalogMod& m, const std::string& zip,
                               const ModFileOps& files = shipped_file_ops()) {
    return install_from_zip(paths, m, zip, sha256_hex(zip), {}, files);
  };
  ASSERT_TRUE(install_mod(lib, folders_zip({{"KLib", "2.0"}})).ok());
  ASSERT_TRUE(install_mod(big, folders_zip({{"KBig", "1.0"}, {"KLib", "2.0"}})).ok());

  testing::FirstStepLatch latch;
  ModFileOps held;
  held.step_point = latch.step_point();
  Result<InstallOutcome> big_update = err(""), lib_update = err("");
  ASSERT_EQ(testing::run_overlapping(
                latch,
                [&] {
                  big_update = install_mod(big, folders_zip({{"KBig", "2.0"}, {"KLib", "4.0"}}), held);
                },
                [&] {
                  lib_update = install_mod(lib, folders_zip({{"KLib", "3.0"}}));
                },
                [] { return addon_folder_waiters("KLib") == 1; }),
            "");
  ASSERT_TRUE(big_update.ok()) << big_update.error();
  ASSERT_TRUE(lib_update.ok()) << lib_update.error();

  EXPECT_EQ(big_update->old_version, "1.0");
  EXPECT_EQ(lib_update->old_version, "4.0");  // the bundled copy it replaced, not the one before it
  EXPECT_EQ(lib_update->new_version, "3.0");
  for (const CatalogMod* m : {&big, &lib}) {
    SCOPED_TRACE(m->id.str());
    const auto meta = read_backup_meta(paths.data_dir, m->id);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->version, read_toc_version(paths.data_dir / "backups" / m->id.str(), *m->toc));
  }
  const auto offered = addon_installed_state()->backup(paths.data_dir, ModId::parse("klib").value());
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->version, "4.0");
  auto back = rollback_task(paths, lib);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->new_version, offered->version);
}

// The page is offered a backup only while it holds a folder to put back.
TEST_F(InstallCycle, ABackupHoldingOnlyItsRecordIsNotOffered) {
  write_text(paths.data_dir / "backups/kmod/meta.json", backup_meta_to_text({"1.0", {"Foo"}, false}));
  EXPECT_FALSE(addon_installed_state()->backup(paths.data_dir, ModId::parse("kmod").value()).has_value());
  fs::create_directories(paths.data_dir / "backups/kmod/Foo");
  const auto offered = addon_installed_state()->backup(paths.data_dir, ModId::parse("kmod").value());
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->version, "1.0");
}

// Stories a player lives through, action by action, each ending with the player's own keep file
// found with its bytes where the next operation looks for it. Every action answers "ok", so none
// may have given the file up on the way.
struct PlayerAction {
  std::string op;                 // a sweep operation's words, or "edit" (the player saves the keep file)
  std::vector<std::string> args;  // install: the zip, then the skipped folders; edit: the keep path
};
struct KeepStory {
  std::string name;
  std::vector<PlayerAction> actions;
  std::string keep;   // the keep path the player edited
  std::string found;  // where the player's bytes are at the end, under the data folder or AddOns
};

TEST(KeepFiles, EveryStoryEndsWithThePlayersFileWhereTheNextOperationFindsIt) {
  const std::string v1 = testing::release_zip("1.0", "PlugOne");
  const std::string v1_opt = testing::release_zip("1.0", "PlugOne", true);
  const std::string v2_opt = testing::release_zip("2.0", "PlugTwo", true);
  const std::string v3 = testing::release_zip("3.0", "PlugThree");
  const std::string v3_opt = testing::release_zip("3.0", "PlugThree", true);
  const auto install = [](const std::string& zip, std::vector<std::string> skip = {}) {
    skip.insert(skip.begin(), zip);
    return PlayerAction{"install", skip};
  };
  const PlayerAction rollback{"rollback", {}}, uninstall{"uninstall", {}};
  const auto edit = [](const std::string& keep) { return PlayerAction{"edit", {keep}}; };
  const std::vector<KeepStory> stories = {
      {"rollback to a release without the keep file's folder, then update to one with it",
       {install(v1), install(v2_opt), edit("Opt/Prefs.lua"), rollback, install(v2_opt)},
       "Opt/Prefs.lua",
       "AddOns/Opt/Prefs.lua"},
      {"rollback to a release without the keep file's folder, then update to another without it",
       {install(v1), install(v2_opt), edit("Opt/Prefs.lua"), rollback, install(v3), install(v3_opt)},
       "Opt/Prefs.lua",
       "AddOns/Opt/Prefs.lua"},
      {"uninstall, install again, then update",
       {install(v1), edit("Foo/Settings.lua"), uninstall, install(v1), install(v2_opt)},
       "Foo/Settings.lua",
       "AddOns/Foo/Settings.lua"},
      {"uninstall, then update straight away",
       {install(v1), edit("Foo/Settings.lua"), uninstall, install(v2_opt), install(v3)},
       "Foo/Settings.lua",
       "AddOns/Foo/Settings.lua"},
      {"a switched-off part still in AddOns, through two updates and back on",
       {install(v1_opt), edit("Opt/Prefs.lua"), install(v2_opt, {"Opt"}), install(v3_opt, {"Opt"}), install(v3_opt)},
       "Opt/Prefs.lua",
       "AddOns/Opt/Prefs.lua"},
      {"a part switched off, on and off again",
       {install(v1_opt),
        edit("Opt/Prefs.lua"),
        {"remove-folder", {"optional-off/kmod", "Opt"}},
        install(v1_opt),
        {"remove-folder", {"optional-off/kmod", "Opt"}}},
       "Opt/Prefs.lua",
       "optional-off/kmod/Opt/Prefs.lua"},
      {"a switched-off part still in AddOns, through two updates and an uninstall",
       {install(v1_opt), edit("Opt/Prefs.lua"), install(v2_opt, {"Opt"}), install(v3_opt, {"Opt"}), uninstall},
       "Opt/Prefs.lua",
       "backups/kmod/Opt/Prefs.lua"},
  };
  for (const KeepStory& story : stories) {
    SCOPED_TRACE(story.name);
    testing::TempDir root;
    const AddonPaths paths = testing::addon_paths_in(root.path());
    const std::string mine = "mine: " + story.name;
    for (size_t i = 0; i < story.actions.size(); ++i) {
      const PlayerAction& action = story.actions[i];
      if (action.op == "edit") {
        write_text(paths.addons_dir / action.args[0], mine);
        continue;
      }
      ASSERT_EQ(testing::run_sweep_operation(paths, action.op, action.args), "ok") << "action " << i + 1;
    }
    const std::vector<std::string> holding =
        places_holding(mine, {{"AddOns/", paths.addons_dir}, {"", paths.data_dir}, {"game/", root.path() / "game"}});
    std::string places;
    for (const std::string& place : holding) places += " " + place;
    EXPECT_NE(std::find(holding.begin(), holding.end(), story.found), holding.end())
        << "the player's " << story.keep << " is at:" << places;
  }
}

// The catalog changes a keep path between updates: the player's copy stays in the keep store under
// the old path (keep/{id}/{path}), and where the path below a renamed first folder is the same, the
// next install puts it into the new folder.
struct KeepPathChange {
  std::string name;
  std::string folder_after;               // the main folder of the second and third releases
  std::vector<std::string> keep_after;    // the catalog's keep paths from the second release on
  std::map<std::string, std::string> at;  // files at the end, and what they hold (a kept file the
                                          // player never edited counts as theirs too)
};

TEST(KeepStore, ACatalogChangeOfAKeepPathLeavesThePlayersCopyInTheStore) {
  const auto release = [](const std::string& folder, const std::string& version) {
    return make_zip({ZipEntry::file(folder + "/" + folder + ".toc", "## Version: " + version + "\n"),
                     ZipEntry::file(folder + "/Settings.lua", "default" + version),
                     ZipEntry::file(folder + "/Options.lua", "options" + version)});
  };
  const std::string mine = "mine";
  const std::vector<KeepPathChange> changes = {
      {"the keep path dropped",
       "Foo",
       {},
       {{"AddOns/Foo/Settings.lua", "default3.0"}, {"data/keep/kmod/Foo/Settings.lua", mine}}},
      {"the keep path renamed",
       "Foo",
       {"Foo/Options.lua"},
       {{"AddOns/Foo/Settings.lua", "default3.0"},
        {"AddOns/Foo/Options.lua", "options1.0"},  // the copy in AddOns when the path became kept
        {"data/keep/kmod/Foo/Settings.lua", mine}}},
      {"the first folder renamed, the path below kept",
       "Main",
       {"Main/Settings.lua"},
       {{"AddOns/Main/Settings.lua", mine}, {"data/keep/kmod/Foo/Settings.lua", mine}}},
  };
  for (const KeepPathChange& change : changes) {
    SCOPED_TRACE(change.name);
    testing::TempDir root;
    const AddonPaths paths = testing::addon_paths_in(root.path());
    CatalogMod mod{.id = test_mod_id("kmod")};
    mod.name = "K Mod";
    mod.folders = {"Foo"};
    mod.toc = "Foo";
    mod.keep = {"Foo/Settings.lua"};
    const auto install = [&](const std::string& zip) {
      auto outcome = install_from_zip(paths, mod, zip, sha256_hex(zip), {});
      ASSERT_TRUE(outcome.ok()) << outcome.error();
    };
    install(release("Foo", "1.0"));
    write_text(paths.addons_dir / "Foo/Settings.lua", mine);
    mod.folders = {change.folder_after};
    mod.toc = change.folder_after;
    mod.keep = change.keep_after;
    install(release(change.folder_after, "2.0"));
    install(release(change.folder_after, "3.0"));
    for (const auto& [path, contents] : change.at) {
      const fs::path place = path.starts_with("AddOns/") ? paths.addons_dir / path.substr(7) : root.path() / path;
      EXPECT_EQ(read_text(place), contents) << path;
    }
  }
}

TEST(FolderMoves, CopyFallbackDropsLinksAndRemovesTheSource) {
  testing::TempDir root;
  write_text(root.path() / "src/A/a.txt", "a");
  fs::create_symlink("a.txt", root.path() / "src/A/link");
  ModFileOps cross_device;
  cross_device.rename = cross_device_between_folders;
  ASSERT_TRUE(move_path(root.path() / "src", root.path() / "deep/dst", cross_device).ok());
  EXPECT_EQ(snapshot(root.path()),
            (Tree{{"deep", "<dir>"}, {"deep/dst", "<dir>"}, {"deep/dst/A", "<dir>"}, {"deep/dst/A/a.txt", "a"}}));
  EXPECT_TRUE(remove_path(root.path() / "nothing").ok());
}

// A write of the player's link cut short can leave the name beside a copy holding that link, leading
// nowhere from there. The next write of the same copy clears it as a link: the new copy never lands
// where the link points, and the name holds the copy, not the link.
TEST(KeepStore, ALinkLeftBesideACopyIsClearedNotWrittenThrough) {
  testing::TempDir root;
  write_text(root.path() / "mine/Settings.lua", "mine");
  fs::create_directories(root.path() / "outside");
  const fs::path target = root.path() / "keep/kfoo/Foo/Settings.lua";
  fs::create_directories(target.parent_path());
  fs::create_symlink(root.path() / "outside/Settings.lua", copy_sibling(target));
  ASSERT_TRUE(put_copy(root.path() / "mine/Settings.lua", target, ModFileOps{}).ok());
  EXPECT_EQ(snapshot(root.path()), (Tree{{"keep", "<dir>"},
                                         {"keep/kfoo", "<dir>"},
                                         {"keep/kfoo/Foo", "<dir>"},
                                         {"keep/kfoo/Foo/Settings.lua", "mine"},
                                         {"mine", "<dir>"},
                                         {"mine/Settings.lua", "mine"},
                                         {"outside", "<dir>"}}));
}

TEST(FolderLocks, AFolderAnotherOperationHoldsIsRefusedOnTheMainThreadAndFreeAfterwards) {
  testing::TempDir root;
  AddonPaths paths{root.path() / "AddOns", root.path() / "data"};
  write_text(paths.addons_dir / "KelvorsShared/x.lua", "x");
  {
    const FolderLocks held = lock_addon_folders({"KelvorsShared"});
    EXPECT_FALSE(try_lock_addon_folders({"Another", "KelvorsShared"}).has_value());
    EXPECT_TRUE(try_lock_addon_folders({"Another"}).has_value());  // nothing stayed locked by the refusal
    const Status busy = remove_addon_folder(paths, "leftovers", "KelvorsShared", /*wait=*/false);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(),
              "KelvorsShared is being changed by another action right now. Try again when it has finished.");
  }
  ASSERT_TRUE(remove_addon_folder(paths, "leftovers", "KelvorsShared", false).ok());
  EXPECT_EQ(read_text(paths.data_dir / "leftovers/KelvorsShared/x.lua"), "x");
  EXPECT_FALSE(fs::exists(paths.addons_dir / "KelvorsShared"));
}

TEST(FolderMoves, ResolveModFoldersListsPlainThenPatternMatches) {
  testing::TempDir root;
  AddonPaths paths{root.path(), root.path() / "data"};
  fs::create_directories(root.path() / "Foo");
  fs::create_directories(root.path() / "Plugz");
  fs::create_directories(root.path() / "PlugA");
  fs::create_directories(root.path() / "Plug");
  fs::create_directories(root.path() / "Plug.x");
  write_text(root.path() / "PlugFile", "");
  CatalogMod mod{.id = test_mod_id("mod")};
  mod.folders = {"Plug*", "Foo", "Missing", "PlugA"};
  EXPECT_EQ(resolve_mod_folders(paths, mod), (std::vector<std::string>{"Foo", "PlugA", "Plugz"}));
  EXPECT_FALSE(matches_folder_pattern("Plug*", "plugA"));
  EXPECT_FALSE(matches_folder_pattern("Foo", "Foo "));
}

}  // namespace
}  // namespace km
