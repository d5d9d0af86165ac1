// Every mod operation killed, or failed with a full disk, at each of its file syscalls, with the
// game folder on the data folder's file system and on another one. Each point runs the operation
// as a fresh process under strace (`-e inject=...`), then starts again (the recovery) and compares
// the trees: the mod is wholly old or wholly new, nothing of the operation stays behind (nor half a
// write in the keep store or the installed records), the answer says which, and a rollback
// afterwards gives what it gives after a clean run. The player's bytes of every keep file are found
// after every point, every recovery and the two operations after it; the operations with the
// "shared-" words run while another installed mod ships one of the folders.
//
// strace counts injections per syscall, so a traced clean run first lists the operation's file
// syscalls in order; the Nth of them is then hit as the Kth call of its own name.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "addons/addons_texts.h"
#include "addons/backups.h"
#include "addons/install.h"
#include "addons/operation_record.h"
#include "archive/zip_writer.h"
#include "support/temp_tree.h"
#include "sweep_mod.h"

extern char** environ;

namespace km {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::release_zip;
using testing::snapshot;
using testing::write_text;
using Tree = std::map<std::string, std::string>;

const std::string kFull = "No space left on device (os error 28)";

// Every call that changes a file system (a kill before each one leaves every state there is), and
// the ones a full disk fails. A rename on a full disk needs no room in all but rare cases; it is
// failed once, never for good.
const std::vector<std::string> kChanging = {
    "openat",   "mkdir",  "mkdirat",         "rename",    "renameat",  "renameat2", "unlink",   "unlinkat",  "rmdir",
    "link",     "linkat", "symlink",         "symlinkat", "write",     "pwrite64",  "writev",   "ftruncate", "fchmod",
    "fchmodat", "chmod",  "copy_file_range", "sendfile",  "fallocate", "fsync",     "fdatasync"};
const std::vector<std::string> kNeedRoom = {"write", "pwrite64", "writev", "copy_file_range", "sendfile", "fallocate",
                                            "mkdir", "mkdirat",  "link",   "linkat",          "symlink",  "symlinkat"};
const std::vector<std::string> kRenames = {"rename", "renameat", "renameat2"};

enum class Mode { Kill, FullOnce, FullForGood };
enum class Place { SameFs, OtherFs };

struct SweepCase {
  std::string op;
  Place place;
  Mode mode;
  unsigned shard = 0;  // the points whose number modulo `shards` is `shard`
  unsigned shards = 1;
};

std::string name_of(const SweepCase& c) {
  std::string name = c.op;
  std::replace(name.begin(), name.end(), '-', '_');
  name += c.place == Place::SameFs ? "_same_fs" : "_other_fs";
  name += c.mode == Mode::Kill ? "_kill" : c.mode == Mode::FullOnce ? "_full_once" : "_full_for_good";
  if (c.shards > 1) name += "_" + std::to_string(c.shard + 1) + "of" + std::to_string(c.shards);
  return name;
}
std::string case_name(const ::testing::TestParamInfo<SweepCase>& info) { return name_of(info.param); }
void PrintTo(const SweepCase& c, std::ostream* out) { *out << name_of(c); }

// A game folder and a data folder, each in a temporary folder of its own file system.
struct SweepWorld {
  fs::path game_root;
  fs::path data_root;
  AddonPaths paths() const { return {game_root / "Interface/AddOns", data_root / "data"}; }
};

fs::path make_temp_in(const fs::path& base) {
  std::string pattern = (base / "km-sweep-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

class Folders {
 public:
  ~Folders() {
    std::error_code ec;
    for (const fs::path& folder : made_) fs::remove_all(folder, ec);
  }
  fs::path make(const fs::path& base) {
    fs::path folder = make_temp_in(base);
    if (!folder.empty()) made_.push_back(folder);
    return folder;
  }

 private:
  std::vector<fs::path> made_;
};

// What an operation's outcome is judged by: the mod's folders, its backup and the copies of
// switched-off parts.
Tree state_of(const SweepWorld& world) {
  Tree tree;
  const AddonPaths paths = world.paths();
  for (const auto& [part, folder] :
       std::vector<std::pair<std::string, fs::path>>{{"AddOns/", paths.addons_dir},
                                                     {"backups/", paths.data_dir / "backups"},
                                                     {"optional-off/", paths.data_dir / "optional-off"}}) {
    for (auto& [path, contents] : snapshot(folder)) {
      // The copies of switched-off parts are judged by their files: an empty folder left on the way there is no harm.
      if (part == "optional-off/" && contents == "<dir>") continue;
      tree[part + path] = contents;
    }
  }
  return tree;
}

// Whatever the operation leaves that a finished one does not. `kept` names the places the
// answer said the user's keep files were kept at: those, and only those, may stay.
std::vector<std::string> traces_of(const SweepWorld& world, const std::vector<fs::path>& kept = {}) {
  std::vector<std::string> found;
  const AddonPaths paths = world.paths();
  std::error_code ec;
  const auto entries = [&](const fs::path& folder) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    ec.clear();
    return names;
  };
  for (const std::string& name : entries(operations_dir(paths.data_dir))) found.push_back("operations/" + name);
  for (const std::string& name : entries(paths.data_dir / "staging")) found.push_back("staging/" + name);
  for (const std::string& name : entries(paths.data_dir / "backups"))
    if (name != "kmod") found.push_back("backups/" + name);
  const auto is_kept_under = [&](const fs::path& folder) {
    return std::any_of(kept.begin(), kept.end(), [&](const fs::path& place) {
      const fs::path relative = place.lexically_relative(folder);
      return !relative.empty() && *relative.begin() != "..";
    });
  };
  for (const std::string& name : entries(paths.addons_dir.parent_path()))
    if (name != "AddOns" && !is_kept_under(paths.addons_dir.parent_path() / name)) found.push_back("Interface/" + name);
  for (const std::string& name : entries(paths.data_dir / "leftovers"))
    if (!is_kept_under(paths.data_dir / "leftovers" / name)) found.push_back("leftovers/" + name);
  for (const auto& [path, contents] : state_of(world))
    if (path.find(".km-") != std::string::npos) found.push_back(path);
  // The keep store's and the installed records' writes leave nothing half-written.
  for (const std::string folder : {"keep", "installed"})
    for (const auto& [path, contents] : snapshot(paths.data_dir / folder))
      if (path.find(".km-") != std::string::npos || path.find(".tmp.") != std::string::npos)
        found.push_back(folder + "/" + path);
  return found;
}

// Every file under the game's and the data folder's roots that holds `contents`.
std::vector<fs::path> files_holding(const SweepWorld& world, const std::string& contents) {
  std::vector<fs::path> found;
  for (const fs::path& root : {world.game_root, world.data_root}) {
    for (const auto& [path, held] : snapshot(root))
      if (held == contents) found.push_back(root / path);
  }
  return found;
}

// An answer split into what it says first and the places it says keep files were kept at (each
// told by a sentence of its own after it, for any of the mod's keep paths).
std::pair<std::string, std::vector<fs::path>> kept_places_told(std::string answer,
                                                               const std::vector<std::string>& keeps) {
  std::vector<fs::path> places;
  for (bool found = true; found;) {
    found = false;
    for (const std::string& keep : keeps) {
      const std::string marker = " " + addons_texts::keep_file_kept_at(keep, "\x01");
      const std::string lead = marker.substr(0, marker.find('\x01'));
      const std::string tail = marker.substr(marker.find('\x01') + 1);
      const size_t at = answer.rfind(lead);
      if (at == std::string::npos || !answer.ends_with(tail)) continue;
      places.insert(places.begin(), answer.substr(at + lead.size(), answer.size() - tail.size() - at - lead.size()));
      answer.erase(at);
      found = true;
    }
  }
  if (!places.empty() && answer.ends_with(".")) answer.pop_back();
  return {answer, places};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

void copy_world(const SweepWorld& from, const SweepWorld& to) {
  fs::copy(from.game_root, to.game_root, fs::copy_options::recursive);
  fs::copy(from.data_root, to.data_root, fs::copy_options::recursive);
}

struct DriverRun {
  int status = 0;
  std::optional<std::string> answer;  // none when the process did not finish
  std::string errors;
};

// Starts the driver under strace with the given options, waits for it.
DriverRun run_under_strace(const std::vector<std::string>& strace_options, const fs::path& scratch,
                           const SweepWorld& world, const std::vector<std::string>& op_words) {
  const fs::path answer = scratch / "answer";
  const fs::path errors = scratch / "strace-errors";
  { std::ofstream(answer, std::ios::trunc); }
  std::vector<std::string> words = {"strace", "-f", "-qq"};
  words.insert(words.end(), strace_options.begin(), strace_options.end());
  words.insert(words.end(),
               {KM_SWEEP_DRIVER, answer.string(), world.paths().addons_dir.string(), world.paths().data_dir.string()});
  words.insert(words.end(), op_words.begin(), op_words.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  DriverRun run;
  if (posix_spawnp(&pid, "strace", &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    run.status = -1;
    run.errors = "strace could not be started";
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::waitpid(pid, &run.status, 0);
  run.errors = read_text(errors);
  const std::string text = read_text(answer);
  if (text.rfind("done\n", 0) == 0) run.answer = std::string(text.c_str() + 5);  // up to the mapping's zeros
  return run;
}

struct Call {
  std::string name;
  unsigned nth = 0;  // the how-manieth call of that name in the process
};

// The file syscalls of the operation, in order, from a traced clean run; `counts_at_begin` gets
// how many calls of each name the process made before the operation began (the start-up's own,
// which a sanitizer runtime or the C library may make), since strace counts from the process start.
std::vector<Call> calls_between_markers(const std::string& trace, std::map<std::string, unsigned>& counts_at_begin) {
  static const std::regex line_form(R"(^(\d+) +([a-z0-9_]+)\()");
  std::istringstream lines(trace);
  std::string line;
  std::optional<std::string> main_pid;
  std::map<std::string, unsigned> counts;
  bool inside = false;
  std::vector<Call> calls;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, line_form)) continue;
    if (!main_pid) main_pid = match[1].str();
    if (match[1].str() != *main_pid) continue;
    const std::string name = match[2].str();
    if (!inside && line.find("/km-sweep-begin") != std::string::npos) {
      inside = true;
      counts_at_begin = counts;
    }
    if (line.find("/km-sweep-end") != std::string::npos) break;
    const unsigned nth = ++counts[name];
    // An open that creates nothing changes nothing: a kill there leaves what the call before left.
    const bool changes =
        name != "openat" || line.find("O_CREAT") != std::string::npos || line.find("O_TRUNC") != std::string::npos;
    if (inside && changes && std::find(kChanging.begin(), kChanging.end(), name) != kChanging.end())
      calls.push_back({name, nth});
  }
  return calls;
}

std::string list_of(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

struct Operation {
  std::function<void(const AddonPaths&)> prepare;
  std::vector<std::string> words;  // the driver's words; "{zip}" stands for the zip file
  std::string zip;
};

void install_ok(const AddonPaths& paths, const std::string& zip, const std::vector<std::string>& skip = {}) {
  std::vector<std::string> args = {zip};
  args.insert(args.end(), skip.begin(), skip.end());
  ASSERT_EQ(testing::run_sweep_operation(paths, "install", args), "ok");
}

void two_versions(const AddonPaths& paths) {
  install_ok(paths, release_zip("1.0", "PlugOne"));
  install_ok(paths, release_zip("2.0", "PlugTwo"));
  write_text(paths.addons_dir / "Foo/Settings.lua", "mine");
}

// The player's bytes of each keep file the sweep mod has, one text each, so that a search of the
// disks finds every copy.
const std::map<std::string, std::string> kPlayersKeep = {{"Foo/Settings.lua", "mine"}, {"Opt/Prefs.lua", "mine too"}};

// The second version brings the folder Opt, which the first lacks, and the player has changed
// both keep files.
void two_versions_the_first_without_opt(const AddonPaths& paths) {
  install_ok(paths, release_zip("1.0", "PlugOne"));
  install_ok(paths, release_zip("2.0", "PlugTwo", true));
  for (const auto& [keep, mine] : kPlayersKeep) write_text(paths.addons_dir / keep, mine);
}

// The other mod installed beside the sweep mod, which then ships PlugTwo over it: the operations
// on the sweep mod must leave PlugTwo, and the other mod's keep file in it, in AddOns. (An update
// copies a folder that stays into the backup with the step a rollback's copy takes, after the
// commit: the rollback's sweep meets its points.)
void two_versions_beside_the_other_mod(const AddonPaths& paths) {
  ASSERT_EQ(testing::run_sweep_operation(paths, testing::kSharing + "install", {release_zip("1.0", "PlugOne")}), "ok");
  ASSERT_EQ(
      testing::run_sweep_operation(paths, testing::kSharing + "install-other", {testing::other_release_zip("1.0")}),
      "ok");
  ASSERT_EQ(testing::run_sweep_operation(paths, testing::kSharing + "install", {release_zip("2.0", "PlugTwo")}), "ok");
  write_text(paths.addons_dir / "Foo/Settings.lua", "mine");
  write_text(paths.addons_dir / "PlugTwo/Shared.lua", "ours");
}

Operation operation_named(const std::string& name) {
  if (name == "install") return {[](const AddonPaths&) {}, {"install", "{zip}"}, release_zip("1.0", "PlugOne")};
  if (name == "update") return {two_versions, {"install", "{zip}"}, release_zip("3.0", "PlugThree")};
  if (name == "rollback") return {two_versions, {"rollback"}, ""};
  if (name == "uninstall") return {two_versions, {"uninstall"}, ""};
  // Back to a version without the folder of one keep file: the player's copy goes with the backup.
  if (name == "rollback-older") return {two_versions_the_first_without_opt, {"rollback"}, ""};
  if (name == "update-part-off") {
    // Opt was switched off while its folder stayed in AddOns (a switch-off the disk stopped): the
    // update sets it aside into the backup, with the player's keep file in it.
    return {[](const AddonPaths& paths) {
              install_ok(paths, release_zip("1.0", "PlugOne", true));
              for (const auto& [keep, mine] : kPlayersKeep) write_text(paths.addons_dir / keep, mine);
            },
            {"install", "{zip}", "Opt"},
            release_zip("2.0", "PlugTwo", true)};
  }
  if (name == "rollback-part-off") {
    // Opt was switched off after the update (its copy, with the player's keep file, under
    // optional-off), then the player goes back: the older Opt in the backup stays out of AddOns
    // and out of the way of the player's copy, in the new backup.
    return {[](const AddonPaths& paths) {
              install_ok(paths, release_zip("1.0", "PlugOne", true));
              install_ok(paths, release_zip("2.0", "PlugTwo", true));
              for (const auto& [keep, mine] : kPlayersKeep) write_text(paths.addons_dir / keep, mine);
              ASSERT_EQ(testing::run_sweep_operation(paths, "remove-folder", {"optional-off/kmod", "Opt"}), "ok");
            },
            {"rollback", "Opt"},
            ""};
  }
  if (name == "rollback-folder-keep") {
    // The player's profiles, a folder the mod keeps, go back with the older version.
    return {[](const AddonPaths& paths) {
              install_ok(paths, release_zip("1.0", "PlugOne"));
              install_ok(paths, release_zip("2.0", "PlugTwo"));
              write_text(paths.addons_dir / "Foo/Settings.lua", "mine");
              write_text(paths.addons_dir / "Foo/Profiles/me.lua", "my profile");
            },
            {testing::kKeepingAFolder + "rollback"},
            ""};
  }
  if (name == "optional-on") {
    // Bar was switched off; switching it on installs the release again without the skip.
    return {[](const AddonPaths& paths) {
              install_ok(paths, release_zip("1.0", "PlugOne"));
              install_ok(paths, release_zip("2.0", "PlugTwo"), {"Bar"});
              write_text(paths.addons_dir / "Foo/Settings.lua", "mine");
            },
            {"install", "{zip}"},
            release_zip("2.0", "PlugTwo")};
  }
  if (name == "part-off") {
    // The player switches off Opt, which holds a keep file: the store takes the player's copy first.
    return {two_versions_the_first_without_opt, {"part-off", "Opt"}, ""};
  }
  if (name == "shared-rollback") return {two_versions_beside_the_other_mod, {testing::kSharing + "rollback"}, ""};
  if (name == "shared-uninstall") return {two_versions_beside_the_other_mod, {testing::kSharing + "uninstall"}, ""};
  return {two_versions, {"remove-folder", "optional-off/kmod", "Bar"}, ""};  // optional-off
}

// The answer and the trees of a rollback from the given world (on a copy of it).
std::pair<std::string, Tree> rollback_from(const SweepWorld& world, const std::string& mod_prefix) {
  std::string answer = testing::run_sweep_operation(world.paths(), mod_prefix + "rollback", {});
  return {answer, state_of(world)};
}

// A tree equal to the expected one but for what is passed over when it cannot be written: seed
// files left out, and the user's keep file that a rollback moves into the restored version (when
// it can be neither renamed nor copied there, the restored version's own copy is removed rather
// than left to pass for the user's, which stays in the backup).
// A keep path that names a folder counts with everything in it.
bool equal_but_seeds(const Tree& found, const Tree& expected, const std::vector<std::string>& keep_paths) {
  const std::set<std::string> seeds = {"AddOns/Foo/seed.lua", "AddOns/Extra/notes.txt", "AddOns/Extra"};
  const auto under_a_keep = [&](const std::string& top, const std::string& path) {
    return std::any_of(keep_paths.begin(), keep_paths.end(), [&](const std::string& keep) {
      return path == top + keep || path.starts_with(top + keep + "/");
    });
  };
  for (const auto& [path, contents] : found) {
    auto it = expected.find(path);
    if (it == expected.end() ? !under_a_keep("backups/kmod/", path)
                             : it->second != contents && !under_a_keep("AddOns/", path))
      return false;
  }
  for (const auto& [path, contents] : expected)
    if (!found.count(path) && !seeds.count(path) && !under_a_keep("AddOns/", path)) return false;
  return true;
}

Tree part_under(const Tree& tree, const std::string& prefix) {
  Tree part;
  for (const auto& [path, contents] : tree)
    if (path.rfind(prefix, 0) == 0) part[path] = contents;
  return part;
}
Tree addons_part(const Tree& tree) { return part_under(tree, "AddOns/"); }
Tree backups_part(const Tree& tree) { return part_under(tree, "backups/"); }

// A backup that holds only files of the earlier one, with a record that names each of its folders.
bool is_kept_part_of(const Tree& backups, const Tree& old_state) {
  const std::string record = "backups/kmod/meta.json";
  std::set<std::string> folders;
  for (const auto& [path, contents] : backups) {
    if (path == record || !path.starts_with("backups/kmod/")) continue;
    const auto earlier = old_state.find(path);
    if (earlier == old_state.end() || earlier->second != contents) return false;
    const std::string inside = path.substr(std::string("backups/kmod/").size());
    if (inside.find('/') == std::string::npos && contents == "<dir>") folders.insert(inside);
  }
  if (!backups.count(record)) return false;
  auto meta = parse_backup_meta(backups.at(record));
  // A full disk may keep the record from being rewritten: it still names every folder there.
  if (!meta.ok()) return false;
  const std::set<std::string> named(meta->folders.begin(), meta->folders.end());
  return std::includes(named.begin(), named.end(), folders.begin(), folders.end());
}

class Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, EveryPointEndsWhollyOldOrWhollyNew) {
  const SweepCase c = GetParam();
  Folders folders;
  const fs::path local = fs::temp_directory_path();
  const fs::path shm = "/dev/shm";
  if (c.place == Place::OtherFs) {
    struct stat a {
    }, b{};
    if (::stat(local.c_str(), &a) != 0 || ::stat(shm.c_str(), &b) != 0 || a.st_dev == b.st_dev)
      GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << local
                   << ": the half with the game folder on another file system cannot run here";
  }
  const fs::path game_base = c.place == Place::OtherFs ? shm : local;
  const auto new_world = [&] { return SweepWorld{folders.make(game_base), folders.make(local)}; };

  {  // strace must be able to trace a child of this process; a sweep that cannot run must not pass
    const fs::path scratch = folders.make(local);
    const fs::path errors = scratch / "errors";
    const std::string command = "strace -f -qq -o /dev/null -e trace=openat /bin/true 2>" + errors.string();
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << "strace cannot trace a child process here (is strace installed, is ptrace allowed?): "
                         << read_text(errors);
  }

  const Operation op = operation_named(c.op);
  const fs::path scratch = folders.make(local);
  std::vector<std::string> words = op.words;
  for (std::string& word : words) {
    if (word != "{zip}") continue;
    word = (scratch / "release.zip").string();
    write_text(word, op.zip);
  }
  std::vector<std::string> in_process = op.words;  // the same words for a run in this process
  for (std::string& word : in_process)
    if (word == "{zip}") word = op.zip;
  const auto run_here = [&](const SweepWorld& world) {
    return testing::run_sweep_operation(world.paths(), in_process[0],
                                        std::vector<std::string>(in_process.begin() + 1, in_process.end()));
  };

  const SweepWorld start = new_world();
  op.prepare(start.paths());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const Tree old_state = state_of(start);
  ASSERT_TRUE(traces_of(start).empty()) << joined(traces_of(start));
  // The user's own copies of the keep files the operation starts with: after every point, every
  // recovery and every operation after those, each is found somewhere, whatever the answer.
  std::string mod_prefix;
  for (const std::string& prefix : {testing::kKeepingAFolder, testing::kSharing})
    if (op.words[0].starts_with(prefix)) mod_prefix = prefix;
  const std::vector<std::string> keeps = testing::sweep_keeps_for(op.words[0]);
  std::map<std::string, std::string> users_keeps;  // each keep file (in a kept folder: each file in it) and its bytes
  for (const std::string& keep : keeps) {
    for (const auto& [path, contents] : old_state)
      if (contents != "<dir>" && (path == "AddOns/" + keep || path.starts_with("AddOns/" + keep + "/")))
        users_keeps[path.substr(std::string("AddOns/").size())] = contents;
  }
  const auto keeps_lost = [&](const SweepWorld& world) {
    std::string lost;
    for (const auto& [keep, mine] : users_keeps)
      if (files_holding(world, mine).empty()) lost += " " + keep;
    return lost;
  };
  // What the player does next: goes back, then installs a newer release that has every folder.
  // The user's keep files must come through both.
  const std::string newest = release_zip("4.0", "PlugFour", true);
  const auto keeps_lost_by_what_follows = [&](const SweepWorld& world) {
    std::string lost;
    (void)testing::run_sweep_operation(world.paths(), mod_prefix + "rollback", {});
    if (const std::string after = keeps_lost(world); !after.empty()) lost += " after a rollback:" + after;
    (void)testing::run_sweep_operation(world.paths(), mod_prefix + "install", {newest});
    if (const std::string after = keeps_lost(world); !after.empty()) lost += " after an update:" + after;
    return lost;
  };

  // The clean run, traced: its trees are the new state, its trace the points to sweep.
  const SweepWorld clean = new_world();
  copy_world(start, clean);
  std::vector<std::string> all = kChanging;
  all.insert(all.end(), {"access", "faccessat", "faccessat2"});
  const fs::path trace_file = scratch / "trace";
  const DriverRun traced =
      run_under_strace({"-o", trace_file.string(), "-e", "trace=" + list_of(all)}, scratch, clean, words);
  ASSERT_TRUE(traced.answer.has_value()) << "the clean run did not finish: " << traced.errors;
  ASSERT_EQ(*traced.answer, "ok");
  const Tree new_state = state_of(clean);
  ASSERT_NE(new_state, old_state);
  ASSERT_TRUE(traces_of(clean).empty()) << joined(traces_of(clean));
  std::map<std::string, unsigned> counts_at_begin;
  const std::vector<Call> calls = calls_between_markers(read_text(trace_file), counts_at_begin);
  ASSERT_GT(calls.size(), 5u) << "the trace shows too few file syscalls";

  std::pair<std::string, Tree> rollback_of_old;
  {
    const SweepWorld world = new_world();
    copy_world(start, world);
    rollback_of_old = rollback_from(world, mod_prefix);
  }
  std::pair<std::string, Tree> rollback_of_new;
  {
    const SweepWorld world = new_world();
    copy_world(clean, world);
    rollback_of_new = rollback_from(world, mod_prefix);
  }

  std::vector<size_t> points;
  size_t hits = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::vector<std::string>& set = c.mode == Mode::Kill ? kChanging : kNeedRoom;
    const bool hit =
        std::find(set.begin(), set.end(), calls[i].name) != set.end() ||
        (c.mode != Mode::Kill && std::find(kRenames.begin(), kRenames.end(), calls[i].name) != kRenames.end());
    if (hit && hits++ % c.shards == c.shard) points.push_back(i);
  }
  ASSERT_FALSE(points.empty());

  size_t held = 0;
  for (size_t point : points) {
    const Call& call = calls[point];
    const std::string where =
        c.op + " at call " + std::to_string(point + 1) + " (" + call.name + " #" + std::to_string(call.nth) + ")";
    // Only the stopped calls are traced when strace filters with seccomp, which is quicker; its
    // signal injection does not work that way, so the kills go without it.
    std::vector<std::string> options = {"-o", "/dev/null"};
    if (c.mode != Mode::Kill) options.push_back("--seccomp-bpf");
    std::vector<std::string> traced_names = {call.name};
    if (c.mode == Mode::Kill) {
      options.push_back("-e");
      options.push_back("inject=" + call.name + ":signal=SIGKILL:when=" + std::to_string(call.nth));
    } else if (c.mode == Mode::FullOnce) {
      options.push_back("-e");
      options.push_back("inject=" + call.name + ":error=ENOSPC:when=" + std::to_string(call.nth));
    } else {
      // From this call on, every call that needs room fails, whatever path the failure takes. A
      // rename point is the rename that found the disk full: it fails, once, and so does every
      // call that needs room after it (its copy fallback first).
      std::map<std::string, unsigned> before = counts_at_begin;
      for (size_t i = 0; i < point; ++i) ++before[calls[i].name];
      traced_names.clear();
      for (const std::string& name : kNeedRoom) {
        traced_names.push_back(name);
        options.push_back("-e");
        options.push_back("inject=" + name + ":error=ENOSPC:when=" + std::to_string(before[name] + 1) + "+");
      }
      if (std::find(kRenames.begin(), kRenames.end(), call.name) != kRenames.end()) {
        traced_names.push_back(call.name);
        options.push_back("-e");
        options.push_back("inject=" + call.name + ":error=ENOSPC:when=" + std::to_string(call.nth));
      }
    }
    options.push_back("-e");
    options.push_back("trace=" + list_of(traced_names));

    const SweepWorld world = new_world();
    copy_world(start, world);
    const DriverRun run = run_under_strace(options, scratch, world, words);

    if (c.mode == Mode::Kill) {
      ASSERT_FALSE(run.answer.has_value()) << where << ": the process was not killed: " << run.errors;
    } else {
      ASSERT_TRUE(run.answer.has_value())
          << where << ": the process did not finish (wait status " << run.status << "): " << run.errors;
      const auto [answer, kept] = kept_places_told(*run.answer, keeps);
      const Tree found = state_of(world);
      if (answer == "ok") {
        EXPECT_TRUE(equal_but_seeds(found, new_state, keeps))
            << where << ": answered ok over a tree that is not the new one";
      } else if (answer == "error:" + addons_texts::backup_lost_on_install(kFull) ||
                 answer == "error:" + addons_texts::backup_lost_on_rollback(kFull)) {
        EXPECT_TRUE(equal_but_seeds(addons_part(found), addons_part(new_state), keeps))
            << where << ": the answer says the new version stands, AddOns does not hold it";
        // The backup the page then offers is the earlier one, whole, or (after a rollback, whose
        // earlier backup is installed now) none, or what of the earlier one the rollback could put
        // nowhere else (a switched-off part), recorded as just that.
        const Tree backups = backups_part(found);
        EXPECT_TRUE(backups == backups_part(old_state) || backups.empty() || is_kept_part_of(backups, old_state))
            << where << ": answered " << answer << " over a backup that is neither the earlier one nor gone";
      } else {
        EXPECT_TRUE(answer.ends_with(kFull)) << where << ": " << answer;
        EXPECT_EQ(found, old_state) << where << ": answered " << answer << " but AddOns or the backup changed";
      }
      EXPECT_TRUE(kept.empty() || answer.starts_with("error:")) << where << ": " << *run.answer;
      for (const fs::path& place : kept) {
        std::string held = read_text(place);
        if (fs::is_directory(place))  // a kept folder: the user's file in it
          for (const auto& [path, contents] : snapshot(place))
            if (contents != "<dir>") held = contents;
        EXPECT_TRUE(
            std::any_of(users_keeps.begin(), users_keeps.end(), [&](const auto& keep) { return keep.second == held; }))
            << where << ": told kept at " << place << ", which holds " << held;
      }
      EXPECT_EQ(joined(traces_of(world, kept)), "") << where << ": answered " << *run.answer;
    }
    EXPECT_EQ(keeps_lost(world), "") << where << ": the user's keep files not found anywhere";

    // The next start, then the checks of a finished operation.
    const std::vector<std::string> problems =
        recover_file_operations(world.paths().data_dir, std::nullopt, testing::sweep_file_ops());
    ASSERT_EQ(joined(problems), "") << where;
    const std::vector<fs::path> told =
        run.answer ? kept_places_told(*run.answer, keeps).second : std::vector<fs::path>{};
    EXPECT_EQ(joined(traces_of(world, told)), "") << where << ": left behind after the recovery";
    EXPECT_EQ(keeps_lost(world), "") << where << ": the user's keep files not found anywhere after the recovery";
    const Tree recovered = state_of(world);
    if (c.mode != Mode::Kill && run.answer->rfind("error:", 0) == 0 && recovered == old_state) {
      // The disk has room again: the operation, tried again, gives the clean run's trees.
      EXPECT_EQ(run_here(world), "ok") << where;
      EXPECT_EQ(state_of(world), new_state) << where << ": the retry did not give the clean state";
    } else if (c.mode == Mode::Kill) {
      const bool is_old = recovered == old_state;
      ASSERT_TRUE(is_old || recovered == new_state) << where << ": neither the old nor the new state whole";
      const auto back = rollback_from(world, mod_prefix);
      const auto& expected = is_old ? rollback_of_old : rollback_of_new;
      EXPECT_EQ(back.first, expected.first) << where;
      EXPECT_EQ(back.second, expected.second) << where << ": a rollback afterwards differs from one after a clean run";
    }  // else an answered run, judged above
    EXPECT_EQ(keeps_lost_by_what_follows(world), "") << where << ": the user's keep files lost";
    if (::testing::Test::HasFailure()) break;  // one point's story is enough to read
    ++held;
  }
  std::printf("[ POINTS   ] %s: %zu of %zu points held\n", name_of(c).c_str(), held, points.size());
}

std::vector<SweepCase> all_cases() {
  std::vector<SweepCase> cases;
  for (const char* op : {"install", "update", "update-part-off", "rollback", "rollback-older", "rollback-part-off",
                         "rollback-folder-keep", "uninstall", "optional-on", "optional-off", "part-off",
                         "shared-rollback", "shared-uninstall"})
    for (Place place : {Place::SameFs, Place::OtherFs})
      for (Mode mode : {Mode::Kill, Mode::FullOnce, Mode::FullForGood}) {
        // Killed, the update with a part switched off meets no point the plain update's kills do
        // not: only a full disk makes it give up a backup that holds the part.
        if (std::string(op) == "update-part-off" && mode == Mode::Kill) continue;
        // The long sweeps in two halves, so that no one test runs for long on a loaded machine.
        const bool short_one = std::string(op) == "optional-off" || std::string(op) == "part-off";
        const unsigned shards = mode != Mode::FullForGood && !short_one ? 2 : 1;
        for (unsigned shard = 0; shard < shards; ++shard) cases.push_back({op, place, mode, shard, shards});
      }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Operations, Sweep, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace km
