// A file operation on a mod killed at any point, then the next start's recovery: AddOns holds the
// old or the new version whole, the user's keep files survive, and the mod can still be rolled back.
// Each case runs in a child process that ends itself with SIGKILL at the Nth step point, for every
// N until the operation finishes without reaching it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "addons/addon_installed_state.h"
#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "addons/folder_moves.h"
#include "addons/install.h"
#include "addons/leftovers.h"
#include "addons/operation_record.h"
#include "addons/toc.h"
#include "archive/zip_writer.h"
#include "core/sha256.h"
#include "support/child_answer.h"
#include "support/temp_tree.h"
#include "sweep_mod.h"

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

Status install_version(const AddonPaths& paths, const std::string& version, const std::string& plug,
                       const ModFileOps& files = shipped_file_ops()) {
  const std::string zip = release_zip(version, plug);
  auto outcome = install_from_zip(paths, three_folder_mod(), zip, sha256_hex(zip), {}, files);
  if (!outcome.ok()) return err(outcome.error());
  return ok_status();
}

// Version 1.0 installed, then 2.0 over it (backup: 1.0), and the user's own settings file.
void two_versions_installed(const AddonPaths& paths, const ModFileOps& files = shipped_file_ops()) {
  ASSERT_TRUE(install_version(paths, "1.0", "PlugOne", files).ok());
  ASSERT_TRUE(install_version(paths, "2.0", "PlugTwo", files).ok());
  write_text(paths.addons_dir / "Foo/Settings.lua", "mine");
}

struct CrashCase {
  std::string name;
  std::function<void(const AddonPaths&, const ModFileOps&)> prepare;
  std::function<void(const AddonPaths&, const ModFileOps&)> operation;
  // The version a rollback gives after recovery, when the old or the new state is found; none: no
  // backup is expected in that state.
  std::optional<std::string> rollback_from_old;
  std::optional<std::string> rollback_from_new;
};

std::vector<CrashCase> crash_cases() {
  return {
      {"first install", [](const AddonPaths&, const ModFileOps&) {},
       [](const AddonPaths& paths, const ModFileOps& files) { (void)install_version(paths, "1.0", "PlugOne", files); },
       std::nullopt, std::nullopt},
      {"update", two_versions_installed,
       [](const AddonPaths& paths, const ModFileOps& files) {
         (void)install_version(paths, "3.0", "PlugThree", files);
       },
       "1.0", "2.0"},
      {"rollback", two_versions_installed,
       [](const AddonPaths& paths, const ModFileOps& files) { (void)rollback_task(paths, three_folder_mod(), files); },
       "1.0", "2.0"},
      {"uninstall", two_versions_installed,
       [](const AddonPaths& paths, const ModFileOps& files) { (void)uninstall_task(paths, three_folder_mod(), files); },
       "1.0", "2.0"},
      {"optional part off", two_versions_installed,
       [](const AddonPaths& paths, const ModFileOps& files) {
         (void)remove_addon_folder(paths, "optional-off/kmod", "Bar", /*wait=*/true, files);
       },
       "1.0", "1.0"},
  };
}

struct World {
  testing::TempDir root;
  AddonPaths paths = testing::addon_paths_in(root.path());
};

// Runs the operation in a child that kills itself at the nth step point of `files`. True when it
// was killed.
bool killed_at(int n, const ModFileOps& files, const std::function<void(const ModFileOps&)>& operation) {
  const pid_t child = ::fork();
  if (child == 0) {
    int count = 0;
    ModFileOps counted = files;
    counted.step_point = [&] {
      if (++count == n) ::raise(SIGKILL);
    };
    operation(counted);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool operations_pending(const AddonPaths& paths) {
  std::error_code ec;
  return fs::exists(operations_dir(paths.data_dir), ec) && !fs::is_empty(operations_dir(paths.data_dir), ec);
}

// Every step of the case's operation, through `base` (the file operations of the world it runs in).
void check_every_kill_point(const CrashCase& c, const ModFileOps& base) {
  const ModFileOps files = testing::sweep_file_ops(base);
  World untouched;
  c.prepare(untouched.paths, files);
  const Tree old_tree = snapshot(untouched.paths.addons_dir);
  World finished;
  c.prepare(finished.paths, files);
  c.operation(finished.paths, files);
  const Tree new_tree = snapshot(finished.paths.addons_dir);
  ASSERT_NE(old_tree, new_tree) << c.name;

  for (int n = 1;; ++n) {
    World world;
    fs::copy(untouched.root.path(), world.root.path(), fs::copy_options::recursive);  // the prepared start
    ASSERT_EQ(snapshot(world.paths.addons_dir), old_tree);
    if (!killed_at(n, files, [&](const ModFileOps& counted) { c.operation(world.paths, counted); })) {
      EXPECT_GT(n, 3) << c.name << ": the operation passed too few step points";
      break;
    }
    const std::vector<std::string> problems = recover_file_operations(world.paths.data_dir, std::nullopt, files);
    ASSERT_TRUE(problems.empty()) << c.name << " killed at " << n << ": " << problems.front();
    EXPECT_FALSE(operations_pending(world.paths)) << c.name << " killed at " << n;
    const Tree found = snapshot(world.paths.addons_dir);
    const bool is_old = found == old_tree;
    ASSERT_TRUE(is_old || found == new_tree) << c.name << " killed at " << n << ": AddOns holds neither version whole";
    const std::optional<std::string>& expected = is_old ? c.rollback_from_old : c.rollback_from_new;
    if (!expected) continue;
    auto back = rollback_task(world.paths, three_folder_mod(), files);
    ASSERT_TRUE(back.ok()) << c.name << " killed at " << n << ": " << back.error();
    EXPECT_EQ(back->new_version, expected) << c.name << " killed at " << n;
    if (fs::exists(world.paths.addons_dir / "Foo")) {
      EXPECT_EQ(read_text(world.paths.addons_dir / "Foo/Settings.lua"),
                is_old && c.name == "first install" ? "" : "mine")
          << c.name << " killed at " << n;
    }
  }
}

// A kill during the recovery itself (the start after a crash crashing too) is recovered as well.
// Every pair of kill points is tried; the first kill points are shared out over a few tests, so
// that no one of them runs long on a loaded machine.
constexpr int kRecoveryShards = 4;
class KillDuringRecovery : public ::testing::TestWithParam<int> {};

TEST_P(KillDuringRecovery, IsRecoveredByTheNextStart) {
  const ModFileOps files = testing::sweep_file_ops();
  const CrashCase update = crash_cases()[1];
  World untouched;
  update.prepare(untouched.paths, files);
  const Tree old_tree = snapshot(untouched.paths.addons_dir);
  World finished;
  fs::copy(untouched.root.path(), finished.root.path(), fs::copy_options::recursive);
  update.operation(finished.paths, files);
  const Tree new_tree = snapshot(finished.paths.addons_dir);

  for (int n = 1 + GetParam();; n += kRecoveryShards) {
    World crashed;
    fs::copy(untouched.root.path(), crashed.root.path(), fs::copy_options::recursive);
    if (!killed_at(n, files, [&](const ModFileOps& counted) { update.operation(crashed.paths, counted); })) break;
    for (int m = 1;; ++m) {
      World world;
      fs::copy(crashed.root.path(), world.root.path(), fs::copy_options::recursive);
      // The record names the crashed world's paths: the copy is recovered in place of it.
      fs::rename(crashed.root.path(), crashed.root.path().string() + ".held");
      fs::rename(world.root.path(), crashed.root.path());
      const bool killed = killed_at(m, files, [&](const ModFileOps& counted) {
        (void)recover_file_operations(crashed.paths.data_dir, std::nullopt, counted);
      });
      const auto problems = recover_file_operations(crashed.paths.data_dir, std::nullopt, files);
      EXPECT_TRUE(problems.empty()) << n << "/" << m << ": " << (problems.empty() ? "" : problems.front());
      const Tree found = snapshot(crashed.paths.addons_dir);
      EXPECT_TRUE(found == old_tree || found == new_tree) << "killed at " << n << ", then in the recovery at " << m;
      EXPECT_FALSE(operations_pending(crashed.paths)) << n << "/" << m;
      fs::remove_all(crashed.root.path());
      fs::rename(crashed.root.path().string() + ".held", crashed.root.path());
      if (!killed) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CrashRecovery, KillDuringRecovery, ::testing::Range(0, kRecoveryShards));

TEST(CrashRecovery, EveryKillPointOfEveryOperationIsRecovered) {
  for (const CrashCase& c : crash_cases()) check_every_kill_point(c, ModFileOps{});
}

// Renames within one folder work; between folders they fail as between two file systems.
std::error_code cross_device(const fs::path& from, const fs::path& to) {
  if (from.parent_path() != to.parent_path()) return std::make_error_code(std::errc::cross_device_link);
  return system_rename(from, to);
}

TEST(CrashRecovery, EveryKillPointIsRecoveredWhenAddOnsIsOnAnotherFileSystem) {
  ModFileOps copies;
  copies.rename = cross_device;
  for (const CrashCase& c : crash_cases()) check_every_kill_point(c, copies);
}

TEST(CrashRecovery, ACompleteBackupLeftUnderItsTemporaryNameWithoutARecordIsAdopted) {
  World world;
  two_versions_installed(world.paths);
  const fs::path backups = world.paths.data_dir / "backups";
  fs::rename(backups / "kmod", backups / "kmod.new");  // a swap cut short: the old backup removed, no rename yet
  const Tree saved = snapshot(backups / "kmod.new");
  write_text(backups / "other.new/meta.json", "{\"folders\": []}");  // no folders: not a backup
  EXPECT_TRUE(recover_file_operations(world.paths.data_dir).empty());
  EXPECT_EQ(snapshot(backups / "kmod"), saved);
  EXPECT_FALSE(fs::exists(backups / "other"));
  auto back = rollback_task(world.paths, three_folder_mod());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->new_version, "1.0");
}

// The rename that makes the prepared folder the backup fails, and so does its copy fallback, as on
// a full data disk: after an update or a rollback the answer says the new state stands and the
// replaced version was not kept; an uninstall is undone. The backups hold what the page offers.
TEST(DiskFull, AtTheBackupSwapTheAnswerTellsTheNewStateAndTheBackupsStayTrue) {
  struct Case {
    std::string operation;
    std::function<Result<InstallOutcome>(const AddonPaths&, const ModFileOps&)> run;
    std::string answer;
    std::optional<std::string> installed;
    std::optional<std::string> backup;  // the backup's version afterwards; none: no backup
  };
  const std::string full = "No space left on device (os error 28)";
  const std::vector<Case> cases = {
      {"update",
       [](const AddonPaths& paths, const ModFileOps& files) {
         const std::string zip = release_zip("3.0", "PlugThree");
         return install_from_zip(paths, three_folder_mod(), zip, sha256_hex(zip), {}, files);
       },
       addons_texts::backup_lost_on_install(full), "3.0", "1.0"},
      // The rollback's old backup is installed now: with no new one there is none.
      {"rollback",
       [](const AddonPaths& paths, const ModFileOps& files) { return rollback_task(paths, three_folder_mod(), files); },
       addons_texts::backup_lost_on_rollback(full), "1.0", std::nullopt},
      // An uninstall's backup is the only copy of what it takes out: it puts everything back.
      {"uninstall",
       [](const AddonPaths& paths, const ModFileOps& files) {
         return uninstall_task(paths, three_folder_mod(), files);
       },
       full, "2.0", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    World world;
    two_versions_installed(world.paths);
    ModFileOps full_disk;
    full_disk.rename = [](const fs::path& from, const fs::path& to) {
      if (from.filename() == "kmod.new") return std::make_error_code(std::errc::no_space_on_device);
      return system_rename(from, to);
    };
    const Result<InstallOutcome> result = c.run(world.paths, full_disk);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.answer);
    EXPECT_EQ(installed_version(world.paths.addons_dir, three_folder_mod()), c.installed);
    EXPECT_EQ(read_text(world.paths.addons_dir / "Foo/Settings.lua"), "mine");
    EXPECT_FALSE(operations_pending(world.paths));
    const fs::path backups = world.paths.data_dir / "backups";
    EXPECT_FALSE(fs::exists(backups / "kmod.old"));
    EXPECT_FALSE(fs::exists(backups / "kmod.new"));

    const auto offered = addon_installed_state()->backup(world.paths.data_dir, ModId::parse("kmod").value());
    ASSERT_EQ(offered.has_value(), c.backup.has_value());
    auto back = rollback_task(world.paths, three_folder_mod());
    if (!c.backup) {
      EXPECT_FALSE(fs::exists(backups / "kmod"));
      EXPECT_EQ(back.ok() ? "rolled back" : back.error(), addons_texts::no_earlier_version("K Mod"));
      continue;
    }
    EXPECT_EQ(offered->version, c.backup);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->new_version, c.backup);  // what the page offered is what comes back
  }
}

// A rollback whose new backup cannot be made while the keep file's folder is not part of the
// restored version: the copy of the user's newest file that went with the installed version
// goes with the work folder at the end, and the one the keep store took before anything moved
// is the player's, wherever else the leftovers would have gone. The rollback put the old
// backup's folders back by rename: that backup is removed whole, never left as a record whose
// folders are gone.
TEST(DiskFull, AKeepFileThatCanGoNeitherIntoTheGameNorIntoABackupIsInTheKeepStore) {
  struct Case {
    std::string name;
    bool leftovers_blocked;
    std::string kept_under;  // the folder the kept copy is found in
  };
  const std::vector<Case> cases = {
      {"leftovers free", false, "data/keep/kmod"},
      {"leftovers blocked", true, "data/keep/kmod"},
  };
  CatalogMod mod = three_folder_mod();
  mod.folders.push_back("Extra");
  mod.keep = {"Extra/cfg.lua"};
  const std::string v1 = release_zip("1.0", "PlugOne");
  // 2.0 carries Extra, and a file too big to be copied into the backups under the child's cap.
  const std::string v2 = make_zip({ZipEntry::file("Foo/Foo.toc", "## Version: 2.0\n"),
                                   ZipEntry::file("Foo/big.bin", std::string(128 * 1024, 'x')),
                                   ZipEntry::file("Extra/cfg.lua", "default2")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    ASSERT_TRUE(install_from_zip(world.paths, mod, v1, sha256_hex(v1), {}).ok());
    ASSERT_TRUE(install_from_zip(world.paths, mod, v2, sha256_hex(v2), {}).ok());
    write_text(world.paths.addons_dir / "Extra/cfg.lua", "mine");
    if (c.leftovers_blocked) write_text(world.paths.data_dir / "leftovers", "a file where the leftovers go");

    // The game on a file system of its own: nothing moves from it into the data folder by rename.
    const fs::path game = world.root.path() / "game";
    ModFileOps two_disks;
    two_disks.rename = [game](const fs::path& from, const fs::path& to) {
      const bool leaves_game = from.native().starts_with(game.native()) && !to.native().starts_with(game.native());
      if (leaves_game) return std::make_error_code(std::errc::cross_device_link);
      return system_rename(from, to);
    };
    const testing::ChildAnswer answer = testing::answer_in_child([&] {
      testing::cap_file_size(64 * 1024);
      auto back = rollback_task(world.paths, mod, two_disks);
      return back.ok() ? std::string("rolled back") : back.error();
    });

    std::vector<fs::path> copies;
    for (const char* top : {"game", "data"}) {
      for (const auto& [path, contents] : snapshot(world.root.path() / top))
        if (contents == "mine") copies.push_back(world.root.path() / top / path);
    }
    ASSERT_EQ(copies.size(), 1u) << answer.text;
    EXPECT_TRUE(copies.front().native().starts_with((world.root.path() / c.kept_under).native())) << copies.front();
    // The copy that the file size cap stops fails as the library reports a short copy.
    EXPECT_EQ(copies.front(), world.root.path() / "data/keep/kmod/Extra/cfg.lua");
    EXPECT_EQ(answer.text,
              "The earlier version is back, but the version it replaced could not be kept as a backup: "
              "Input/output error (os error 5)");
    EXPECT_EQ(installed_version(world.paths.addons_dir, mod), "1.0");
    EXPECT_FALSE(fs::exists(world.paths.addons_dir / "Extra"));
    EXPECT_FALSE(operations_pending(world.paths));
    EXPECT_FALSE(fs::exists(work_dir(world.paths.addons_dir, ModId::parse("kmod").value())));

    // The emptied backup is gone whole and nothing offers it.
    EXPECT_FALSE(fs::exists(world.paths.data_dir / "backups/kmod"));
    EXPECT_FALSE(addon_installed_state()->backup(world.paths.data_dir, ModId::parse("kmod").value()).has_value());
    auto again = rollback_task(world.paths, mod);
    EXPECT_EQ(again.ok() ? "rolled back" : again.error(), addons_texts::no_earlier_version("K Mod"));
  }
}

// Durable writes of the files whose names begin with `prefix` fail with `error`, as a full disk makes them.
ModFileOps failing_writes(std::string prefix, std::errc error) {
  ModFileOps files;
  files.write_failure = [prefix = std::move(prefix), error](const fs::path& path) {
    return path.filename().string().starts_with(prefix) ? std::make_error_code(error) : std::error_code();
  };
  return files;
}

TEST(DiskFull, WhileWritingTheBackupRecordTheUpdateFailsBeforeAnythingMoves) {
  World world;
  two_versions_installed(world.paths);
  const Tree before = snapshot(world.paths.addons_dir);
  const Tree backup_before = snapshot(world.paths.data_dir / "backups/kmod");
  {
    const ModFileOps full = failing_writes("meta.json", std::errc::no_space_on_device);
    const Status result = install_version(world.paths, "3.0", "PlugThree", full);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No space left on device (os error 28)");
  }
  EXPECT_EQ(snapshot(world.paths.addons_dir), before);
  EXPECT_EQ(snapshot(world.paths.data_dir / "backups/kmod"), backup_before);
  EXPECT_FALSE(operations_pending(world.paths));
  auto back = rollback_task(world.paths, three_folder_mod());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->new_version, "1.0");
}

TEST(DiskFull, WhileRecordingTheOperationNothingMoves) {
  World world;
  two_versions_installed(world.paths);
  const Tree before = snapshot(world.paths.addons_dir);
  const ModFileOps full = failing_writes("kmod.", std::errc::no_space_on_device);  // the mod's records
  auto removed = uninstall_task(world.paths, three_folder_mod(), full);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "No space left on device (os error 28)");
  EXPECT_EQ(snapshot(world.paths.addons_dir), before);
  EXPECT_FALSE(operations_pending(world.paths));
}

TEST(DiskFull, AnOperationThatCannotBeRecordedMovesNothing) {
  World world;
  two_versions_installed(world.paths);
  const Tree before = snapshot(world.paths.addons_dir);
  fs::remove_all(operations_dir(world.paths.data_dir));
  write_text(operations_dir(world.paths.data_dir), "a file where the records go");
  auto removed = uninstall_task(world.paths, three_folder_mod());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(snapshot(world.paths.addons_dir), before);
}

// A real write failure while unpacking: the child's file size limit makes the big file fail
// half-written, as a full disk would.
TEST(DiskFull, WhileUnpackingTheInstallFailsAndAddOnsStaysAsItWas) {
  World world;
  two_versions_installed(world.paths);
  const Tree before = snapshot(world.paths.addons_dir);
  const std::string zip = make_zip({ZipEntry::file("Foo/Foo.toc", "## Version: 3.0\n"),
                                    ZipEntry::file("Foo/big.bin", std::string(256 * 1024, 'x'))});
  const testing::ChildAnswer answer = testing::answer_in_child([&] {
    testing::cap_file_size(64 * 1024);
    auto outcome = install_from_zip(world.paths, three_folder_mod(), zip, sha256_hex(zip), {});
    return outcome.ok() ? std::string("installed") : outcome.error();
  });
  EXPECT_EQ(answer.text, "File too large (os error 27)");
  EXPECT_EQ(snapshot(world.paths.addons_dir), before);
  EXPECT_FALSE(fs::exists(world.paths.data_dir / "staging/kmod"));
  EXPECT_FALSE(operations_pending(world.paths));
}

}  // namespace
}  // namespace km
