// The mods and folders that the tests of a mod's file operations work on: the install and
// recovery tests, and the crash and full-disk sweeps with their driver.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "addons/folder_moves.h"
#include "addons/install.h"
#include "addons/leftovers.h"
#include "archive/zip_writer.h"
#include "catalog/records.h"
#include "core/sha256.h"
#include "game/game_folder.h"
#include "support/test_mod_id.h"

namespace km::testing {

// The two folders of add-on work inside a test's folder: a game folder's AddOns under game/, and
// the data folder beside the game folder.
inline AddonPaths addon_paths_in(const std::filesystem::path& root) {
  return {root / "game/Interface/AddOns", root / "data"};
}

// The mod of the install and recovery tests: a main folder with the TOC file and the player's
// settings file, a second folder, and the folders its pattern names.
inline CatalogMod three_folder_mod() {
  CatalogMod mod{.id = test_mod_id("kmod")};
  mod.name = "K Mod";
  mod.folders = {"Foo", "Bar", "Plug*"};
  mod.toc = "Foo";
  mod.keep = {"Foo/Settings.lua"};
  return mod;
}

inline CatalogMod sweep_mod() {
  CatalogMod mod{.id = test_mod_id("kmod")};
  mod.name = "K Mod";
  mod.folders = {"Foo", "Bar", "Extra", "Opt", "Plug*"};
  mod.toc = "Foo";
  // One keep file in the main folder, one in a folder that only some releases carry.
  mod.keep = {"Foo/Settings.lua", "Opt/Prefs.lua"};
  // One seed file in a folder the zip carries, one that needs a folder of its own.
  mod.seed_files = {{"Foo/seed.lua", "seed"}, {"Extra/notes.txt", "notes"}};
  return mod;
}

// The sweep mod with one more keep path, which names a folder: the player's profiles.
inline CatalogMod sweep_mod_keeping_a_folder() {
  CatalogMod mod = sweep_mod();
  mod.keep.push_back("Foo/Profiles");
  return mod;
}

// The words of an operation on the mod that keeps a folder start with this.
inline const std::string kKeepingAFolder = "profiles-";

// The mod an operation's first word names: the sweep mod, or (with kKeepingAFolder) the one that
// keeps a folder as well.
inline CatalogMod sweep_mod_for(const std::string& op) {
  return op.starts_with(kKeepingAFolder) ? sweep_mod_keeping_a_folder() : sweep_mod();
}

// The words of an operation on the sweep mod while another installed mod ships one of its folders
// start with this.
inline const std::string kSharing = "shared-";

// The other mod: a folder of its own and PlugTwo, the folder the sweep mod's second release ships,
// with a keep file of its own in it.
inline CatalogMod other_sweep_mod() {
  CatalogMod mod{.id = test_mod_id("kother")};
  mod.name = "K Other";
  mod.folders = {"Other", "PlugTwo"};
  mod.toc = "Other";
  mod.keep = {"PlugTwo/Shared.lua"};
  return mod;
}

// A release of the other mod.
inline std::string other_release_zip(const std::string& version) {
  return make_zip({ZipEntry::file("Other/Other.toc", "## Version: " + version + "\n"),
                   ZipEntry::file("PlugTwo/x.lua", "PlugTwo"),
                   ZipEntry::file("PlugTwo/Shared.lua", "shared" + version)});
}

// The keep paths an operation's words reach: the mod's, and with kSharing the other mod's too.
inline std::vector<std::string> sweep_keeps_for(const std::string& op) {
  std::vector<std::string> keeps = sweep_mod_for(op).keep;
  if (op.starts_with(kSharing)) keeps.push_back(other_sweep_mod().keep[0]);
  return keeps;
}

// The file operations of every sweep run, in the driver and in the tests alike (`files`, or the
// shipped ones): a kill loses nothing written, so the flushes to the disk that only a power cut
// needs (and that make a thousand runs slow) are skipped.
inline ModFileOps sweep_file_ops(ModFileOps files = {}) {
  files.flush_to_disk = false;
  return files;
}

// A release of the mod at `version`: two folders the mod names, one that its pattern names (`plug`),
// and the keep file with its default contents; `with_opt` adds the folder Opt with the other keep
// file's default.
inline std::string release_zip(const std::string& version, const std::string& plug, bool with_opt = false) {
  std::vector<ZipEntry> entries = {
      ZipEntry::file("Foo/Foo.toc", "## Version: " + version + "\n"),
      ZipEntry::file("Foo/Settings.lua", "default" + version), ZipEntry::file("Foo/a.lua", "a" + version),
      ZipEntry::file("Bar/Bar.toc", "## Version: " + version + "\n"), ZipEntry::file(plug + "/x.lua", plug)};
  if (with_opt) entries.push_back(ZipEntry::file("Opt/Prefs.lua", "prefs" + version));
  return make_zip(entries);
}

// Runs one operation by its words: "install ZIP-BYTES [SKIP...]", "rollback [PART-OFF...]",
// "uninstall", "part-off FOLDER", "remove-folder LABEL NAME", "install-other ZIP-BYTES" (an install
// of the other mod). Answers "ok" or "error:" and the text; "bad" for words it does not know.
// Each may start with kKeepingAFolder: then it runs on the mod that keeps a folder; or with
// kSharing: then the other mod is in the catalog (and installed, once "install-other" ran).
inline std::string run_sweep_operation(const AddonPaths& paths, const std::string& words_op,
                                       const std::vector<std::string>& args) {
  const CatalogMod mod = sweep_mod_for(words_op);
  std::string op = words_op;
  OtherMods others;
  if (op.starts_with(kKeepingAFolder)) op = op.substr(kKeepingAFolder.size());
  if (op.starts_with(kSharing)) {
    op = op.substr(kSharing.size());
    others.mods = {other_sweep_mod()};
  }
  const ModFileOps files = sweep_file_ops();
  if (op == "install-other" && args.size() == 1) {
    auto outcome =
        install_from_zip(paths, other_sweep_mod(), args[0], sha256_hex(args[0]), {}, OtherMods{{mod}}, files);
    return outcome.ok() ? "ok" : "error:" + outcome.error();
  }
  if (op == "install" && !args.empty()) {
    auto outcome = install_from_zip(paths, mod, args[0], sha256_hex(args[0]),
                                    std::vector<std::string>(args.begin() + 1, args.end()), others, files);
    return outcome.ok() ? "ok" : "error:" + outcome.error();
  }
  if (op == "rollback" || op == "uninstall") {
    auto outcome =
        op == "rollback" ? rollback_task(paths, mod, args, others, files) : uninstall_task(paths, mod, others, files);
    return outcome.ok() ? "ok" : "error:" + outcome.error();
  }
  if (op == "part-off" && args.size() == 1) {
    const Status switched = switch_part_off(paths, mod, args[0], others, /*wait=*/true, files);
    return switched.ok() ? "ok" : "error:" + switched.error();
  }
  if (op == "remove-folder" && args.size() == 2) {
    const Status removed = remove_addon_folder(paths, args[0], args[1], /*wait=*/true, files);
    return removed.ok() ? "ok" : "error:" + removed.error();
  }
  return "bad";
}

}  // namespace km::testing
