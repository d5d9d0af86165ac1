// A model-based random walk over the add-on commands. Two mods that share a folder live through
// random sequences of what a player does on their cards (install and update, uninstall, Go back,
// Restore, parts off and on, the leftover clean-up, a restart of the program), of the player's own
// edits of their keep files, and, in the second mix, of the maker's changes to the catalog between
// them (a new release, a folder moved to the other mod, a folder renamed, added or dropped, a keep
// path added, dropped or renamed). A small model says what the player expects: the installed
// versions, the parts on or off, the player's newest bytes of every keep file and what each card
// offers. After every step the walk checks that:
//   - the player's newest bytes of every keep file exist;
//   - after an "ok", a keep file whose folder is in AddOns holds them;
//   - every answer is "ok", and true to the tree (the version it names is installed, the folders it
//     names hold that release);
//   - every installed mod has every folder its version ships;
//   - the cards offer what the model offers, and the rest of the game is as it was.
// A failing sequence is shrunk to its shortest and printed as a story. The seeds are fixed; the
// environment variables KM_WALK_FIRST_SEED and KM_WALK_SEEDS run another range (scripts/addons_walk.sh).
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "addons/addon_installed_state.h"
#include "addons/addons_commands.h"
#include "addons/addons_state.h"
#include "addons/operation_record.h"
#include "archive/zip_writer.h"
#include "card_offers.h"
#include "catalog/catalog.h"
#include "catalog/catalog_rows.h"
#include "catalog/catalog_state.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "core/sha256.h"
#include "release_publisher.h"
#include "support/temp_tree.h"
#include "support/test_app_state.h"
#include "support/test_mod_id.h"
#include "support/test_server.h"

namespace km {
namespace {
// The unity build compiles this file beside other add-on tests with helpers of the same names.
namespace random_walk {

using namespace km::testing;
namespace fs = std::filesystem;

// ---- the model ----

struct Release {
  std::string version;
  std::vector<std::string> folders;
  std::vector<std::string> optional;
  std::vector<std::string> keep;  // the keep paths whose default the zip carries
};

struct ModModel {
  std::string id;
  std::string name;
  std::string main;
  std::vector<std::string> folders;   // as the catalog lists them now
  std::vector<std::string> keep;      // as the catalog lists them now (files)
  std::vector<std::string> optional;  // the optional parts of its releases
  std::vector<Release> releases;      // published; the last is the current one
  int next_version = 1;
  std::optional<std::string> installed;
  struct Backup {
    std::optional<std::string> version;
    bool uninstalled = false;
  };
  std::optional<Backup> backup;  // as far as the card can offer it
  std::set<std::string> parts_off;

  const Release& current() const { return releases.back(); }
  const Release* release(const std::string& version) const {
    for (const Release& r : releases)
      if (r.version == version) return &r;
    return nullptr;
  }
  bool lists(const std::string& folder) const {
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
  }
  // The folders a version of this mod has in AddOns: the release's, less the parts switched off.
  std::vector<std::string> shipped(const std::string& version) const {
    std::vector<std::string> out;
    const Release* r = release(version);
    if (!r) return out;
    for (const std::string& f : r->folders)
      if (f == main || !parts_off.count(f) || std::find(r->optional.begin(), r->optional.end(), f) == r->optional.end())
        out.push_back(f);
    return out;
  }
  std::optional<std::string> go_back_offer() const {
    if (installed && backup && backup->version && !backup->uninstalled) return backup->version;
    return std::nullopt;
  }
  std::optional<std::string> restore_offer() const {
    if (!installed && backup && backup->uninstalled) return backup->version.value_or("the removed copy");
    return std::nullopt;
  }
};

struct Model {
  std::array<ModModel, 2> mods;
  std::map<std::string, std::string> players;  // keep path below AddOns -> the player's newest bytes
  // The keep paths an operation on their mod has met (named by the catalog as it ran): the program
  // knows those from then on. One that the catalog names and drops again between two operations on
  // its mod, it never learns of: the player's file under it counts as theirs no longer.
  std::set<std::string> met;
  bool relic = true;  // the old folder no mod owns is still in AddOns
  int names = 0;      // names made for the maker's new folders and files
  int edits = 0;

  bool kept_by_catalog(const std::string& path) const {
    for (const ModModel& m : mods)
      if (std::find(m.keep.begin(), m.keep.end(), path) != m.keep.end()) return true;
    return false;
  }
  // Every folder any release ever shipped.
  std::set<std::string> every_mod_folder() const {
    std::set<std::string> out;
    for (const ModModel& m : mods)
      for (const Release& r : m.releases) out.insert(r.folders.begin(), r.folders.end());
    return out;
  }
  int other(int m) const { return 1 - m; }
};

std::string first_part(const std::string& path) { return path.substr(0, path.find('/')); }

Model starting_model() {
  Model model;
  ModModel& a = model.mods[0];
  a.id = "ka";
  a.name = "Kelvor's A";
  a.main = "KelvorsA";
  a.folders = {"KelvorsA", "KelvorsA_Part", "KelvorsA_Set", "KelvorsShared"};
  a.keep = {"KelvorsShared/Shared.lua", "KelvorsA_Part/Part.lua", "KelvorsA_Set/WTF.lua"};
  a.optional = {"KelvorsA_Part"};
  ModModel& b = model.mods[1];
  b.id = "kb";
  b.name = "Kelvor's B";
  b.main = "KelvorsB";
  b.folders = {"KelvorsB", "KelvorsShared"};
  b.keep = {"KelvorsB/B.lua"};
  return model;
}

// ---- the maker's server ----

std::string zip_of(const ModModel& mod, const Release& release) {
  std::vector<ZipEntry> entries;
  for (const std::string& folder : release.folders) {
    entries.push_back(ZipEntry::file(folder + "/release.txt", mod.id + " " + release.version));
    if (folder == mod.main)
      entries.push_back(ZipEntry::file(folder + "/" + folder + ".toc", "## Version: " + release.version + "\n"));
  }
  for (const std::string& keep : release.keep) {
    if (std::find(release.folders.begin(), release.folders.end(), first_part(keep)) != release.folders.end())
      entries.push_back(ZipEntry::file(keep, "default " + mod.id + " " + release.version));
  }
  return make_zip(entries);
}

class Publisher {
 public:
  std::string url(const std::string& path) const { return server_.url(path); }
  Latest publish(const ModModel& mod) {
    const Release& release = mod.current();
    return server_.publish(mod.id, release.version, release.folders, release.optional, zip_of(mod, release));
  }

 private:
  ReleasePublisher server_;
};

Publisher& publisher() {
  static Publisher* shared = new Publisher();  // one server for every sequence of the program
  return *shared;
}

// ---- the steps ----

enum class Kind {
  Install,
  Uninstall,
  GoBack,
  Restore,
  Part,
  Leftovers,
  Restart,
  Edit,
  NewRelease,
  MoveFolder,
  RenameFolder,
  AddFolder,
  DropFolder,
  AddKeep,
  DropKeep,
  RenameKeep
};

struct Step {
  Kind kind;
  unsigned pick = 0;   // which mod (and which of its folders or files), taken modulo what there is
  unsigned pick2 = 0;  // a second choice
};

enum class Mix { Clicks, Maker };

std::vector<Step> steps_for(uint64_t seed, Mix mix) {
  std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + (mix == Mix::Maker ? 7 : 3));
  // The player's clicks and edits, the maker's releases, and in the second mix the maker's other changes.
  std::vector<std::pair<Kind, int>> weights = {{Kind::Install, 6}, {Kind::Uninstall, 3}, {Kind::GoBack, 3},
                                               {Kind::Restore, 3}, {Kind::Part, 3},      {Kind::Leftovers, 1},
                                               {Kind::Restart, 1}, {Kind::Edit, 4},      {Kind::NewRelease, 3}};
  if (mix == Mix::Maker) {
    for (Kind kind : {Kind::MoveFolder, Kind::RenameFolder, Kind::AddFolder, Kind::DropFolder, Kind::AddKeep,
                      Kind::DropKeep, Kind::RenameKeep})
      weights.push_back({kind, 1});
  }
  int total = 0;
  for (const auto& [kind, weight] : weights) total += weight;
  std::vector<Step> steps;
  // Both mods installed first, as a player who has them does; then 8 to 15 steps.
  steps.push_back({Kind::Install, 0, 0});
  steps.push_back({Kind::Install, 1, 0});
  const int count = 8 + static_cast<int>(random() % 8);
  for (int i = 0; i < count; ++i) {
    int roll = static_cast<int>(random() % static_cast<uint64_t>(total));
    Kind kind = weights.front().first;
    for (const auto& [k, weight] : weights) {
      if (roll < weight) {
        kind = k;
        break;
      }
      roll -= weight;
    }
    steps.push_back({kind, static_cast<unsigned>(random() % 1000), static_cast<unsigned>(random() % 1000)});
  }
  return steps;
}

// ---- the world the commands change ----

constexpr const char* kForeign = "OtherMakersAddon";
constexpr const char* kRelic = "KelvorsRelic";

class World {
 public:
  explicit World(const Model& model) {
    set_up_test_state(state, root.path() / "data", {.http = true});
    fs::create_directories(root.path() / "game");
    state.settings.game_dir = (root.path() / "game").string();
    addons_dir = root.path() / "game/Interface/AddOns";
    // What is not the mods': another maker's add-on, the game's saved variables, and an old
    // folder of the maker's that no mod of the catalog owns (which the clean-up may move).
    write_text(addons_dir / kForeign / "Foreign.toc", "## Version: 9\n");
    write_text(addons_dir / kForeign / "data.lua", "theirs");
    write_text(root.path() / "game/WTF/Account/SavedVariables/Game.lua", "the game's");
    write_text(addons_dir / kRelic / "old.lua", "relic");
    AddonServices services;
    services.game_running = [] { return false; };
    // Nothing here outlives a power cut: the flushes to the disk that only one needs are skipped.
    services.files.flush_to_disk = false;
    addons = std::make_unique<AddonsState>(services);
    restart(model);
  }

  void load(const Model& model) {
    std::lock_guard lock(catalog->entries_mutex);
    catalog->entries.clear();
    for (const ModModel& m : model.mods) catalog->entries.push_back(CatalogEntry{catalog_mod(m), latest.at(m.id)});
  }
  void publish(const ModModel& m) { latest[m.id] = std::make_shared<const Latest>(publisher().publish(m)); }
  // A new start: what an operation left unfinished is finished, the catalog is loaded afresh.
  void restart(const Model& model) {
    (void)recover_file_operations(state.data_dir);
    catalog = std::make_unique<CatalogState>(addon_installed_state());
    for (const ModModel& m : model.mods)
      if (!latest.count(m.id)) publish(m);
    load(model);
  }
  CatalogMod catalog_mod(const ModModel& m) const {
    CatalogMod mod{.id = test_mod_id(m.id)};
    mod.name = m.name;
    mod.latest = publisher().url("/" + m.id + ".json");
    mod.folders = m.folders;
    mod.toc = m.main;
    mod.keep = m.keep;
    return mod;
  }
  // What is not the mods' own, as the walk started with it.
  std::map<std::string, std::string> foreign() const {
    std::map<std::string, std::string> tree;
    for (const auto& [path, bytes] : snapshot(addons_dir / kForeign)) tree["AddOns/" + path] = bytes;
    for (const auto& [path, bytes] : snapshot(root.path() / "game/WTF")) tree["WTF/" + path] = bytes;
    return tree;
  }

  TempDir root;
  AppState state;
  std::unique_ptr<CatalogState> catalog;
  std::unique_ptr<AddonsState> addons;
  fs::path addons_dir;
  std::map<std::string, std::shared_ptr<const Latest>> latest;
};

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// ---- one sequence ----

class Walk {
 public:
  Walk(uint64_t seed, std::vector<Step> steps) : seed_(seed), steps_(std::move(steps)), model_(starting_model()) {
    for (ModModel& m : model_.mods) new_release(m);
    world_ = std::make_unique<World>(model_);
    foreign_ = world_->foreign();
  }

  // The story so far, a line per step taken.
  const std::vector<std::string>& story() const { return story_; }

  // Runs every step; the first broken expectation, when there is one.
  std::optional<std::string> run() {
    for (const Step& step : steps_) {
      std::optional<std::string> broken = take(step);
      if (broken) return broken;
    }
    return std::nullopt;
  }

 private:
  ModModel& mod(unsigned pick) { return model_.mods[pick % 2]; }

  void new_release(ModModel& m) {
    m.releases.push_back(Release{std::to_string(m.next_version++) + ".0.0", m.folders, m.optional, m.keep});
  }
  void publish(ModModel& m) {
    new_release(m);
    world_->publish(m);
  }
  void tell(const std::string& line) { story_.push_back(line); }

  Result<ordered_json> command(Kind kind, const ModModel& m, const std::string& part = {}, bool on = false) {
    AppState& state = world_->state;
    CatalogState& catalog = *world_->catalog;
    AddonsState& addons = *world_->addons;
    const json id = {{"id", m.id}};
    switch (kind) {
      case Kind::Install: return install_mod_command(state, catalog, addons, id);
      case Kind::Uninstall: return uninstall_mod_command(state, catalog, addons, id);
      case Kind::GoBack:
      case Kind::Restore: return rollback_mod_command(state, catalog, addons, id);
      default: return set_optional_command(state, catalog, addons, json{{"id", m.id}, {"folder", part}, {"on", on}});
    }
  }

  // The model after an install of the current release.
  static void installed_current(ModModel& m) {
    if (m.installed)
      m.backup = ModModel::Backup{m.installed, false};
    else
      m.backup.reset();  // a first install leaves nothing the card offers to go back to
    m.installed = m.current().version;
  }

  // An operation on the mod runs now: it meets the keep paths the catalog names.
  void operation_on(const ModModel& m) { model_.met.insert(m.keep.begin(), m.keep.end()); }

  std::optional<std::string> take(const Step& step) {
    switch (step.kind) {
      case Kind::Install: {
        ModModel& m = mod(step.pick);
        const std::string was = m.installed.value_or("");
        operation_on(m);
        auto reply = command(Kind::Install, m);
        tell((was.empty() ? "Install " : "Update ") + m.name + " " + m.current().version + ": " + said(reply));
        installed_current(m);
        return after_command(reply, m, "install");
      }
      case Kind::Uninstall: {
        ModModel* m = offered(step.pick, [](const ModModel& x) { return x.installed.has_value(); });
        if (!m) return std::nullopt;
        operation_on(*m);
        auto reply = command(Kind::Uninstall, *m);
        tell("Uninstall " + m->name + ": " + said(reply));
        m->backup = ModModel::Backup{m->installed, true};
        m->installed.reset();
        return after_command(reply, *m, "uninstall");
      }
      case Kind::GoBack:
      case Kind::Restore: {
        const bool back = step.kind == Kind::GoBack;
        ModModel* m = offered(step.pick, [&](const ModModel& x) {
          return back ? x.go_back_offer().has_value() : x.restore_offer().has_value();
        });
        if (!m) return std::nullopt;
        const std::string label = back ? "Go back to " + *m->go_back_offer() : "Restore " + *m->restore_offer();
        operation_on(*m);
        auto reply = command(step.kind, *m);
        tell(label + " (" + m->name + "): " + said(reply));
        const std::optional<std::string> to = m->backup->version;
        if (back)
          m->backup = ModModel::Backup{m->installed, false};
        else
          m->backup.reset();
        m->installed = to;
        return after_command(reply, *m, "rollback");
      }
      case Kind::Part: {
        ModModel* m = offered(step.pick, [](const ModModel& x) { return !x.current().optional.empty(); });
        if (!m) return std::nullopt;
        const std::vector<std::string>& parts = m->current().optional;
        const std::string part = parts[step.pick2 % parts.size()];
        const bool on = m->parts_off.count(part) > 0;
        if (m->installed) operation_on(*m);  // else the switch is a setting the next install applies
        auto reply = command(Kind::Part, *m, part, on);
        tell("Switch " + part + (on ? " on" : " off") + " (" + m->name + "): " + said(reply));
        if (on) {
          m->parts_off.erase(part);
          if (m->installed) {
            installed_current(*m);
            return after_command(reply, *m, "install");
          }
        } else {
          m->parts_off.insert(part);
        }
        return after_command(reply, *m, "switch");
      }
      case Kind::Leftovers: return clean_up();
      case Kind::Restart:
        world_->restart(model_);
        tell("Restart the program");
        return check_everything(true);
      case Kind::Edit: return edit(step);
      default: return maker(step);
    }
  }

  template <class Offered>
  ModModel* offered(unsigned pick, Offered is_offered) {
    for (unsigned i = 0; i < 2; ++i) {
      ModModel& m = mod(pick + i);
      if (is_offered(m)) return &m;
    }
    return nullptr;
  }

  static std::string said(const Result<ordered_json>& reply) {
    if (!reply.ok()) return "error \"" + reply.error() + "\"";
    if (reply->is_null()) return "ok";
    std::string text = "ok";
    const auto& outcome = (*reply)["outcome"];
    if (outcome.is_object() && outcome["new_version"].is_string())
      text += " " + outcome["new_version"].get<std::string>();
    if ((*reply)["note"].is_string()) text += " (note: " + (*reply)["note"].get<std::string>() + ")";
    return text;
  }

  std::string marker(const std::string& folder) const { return read_text(world_->addons_dir / folder / "release.txt"); }

  // A folder that only this mod's releases ever shipped holds the release's marker.
  bool only_of(const ModModel& m, const std::string& folder) const {
    for (const ModModel& x : model_.mods) {
      if (&x == &m) continue;
      for (const Release& r : x.releases)
        if (std::find(r.folders.begin(), r.folders.end(), folder) != r.folders.end()) return false;
    }
    return true;
  }

  std::optional<std::string> after_command(const Result<ordered_json>& reply, const ModModel& m,
                                           const std::string& what) {
    if (!reply.ok()) return "the answer is an error: " + reply.error();
    // Every "ok" is true to the tree.
    const std::optional<std::string> installed =
        addon_installed_state()->installed_version(world_->addons_dir, world_->catalog_mod(m));
    if (what == "switch" && !reply->is_null()) return "a switch answered " + reply->dump();
    if (what == "install" || what == "rollback") {
      if (!reply->is_object()) return "the answer holds no outcome: " + reply->dump();
      const auto& outcome = (*reply)["outcome"];
      const std::optional<std::string> named =
          outcome["new_version"].is_string() ? std::optional(outcome["new_version"].get<std::string>()) : std::nullopt;
      if (named != installed)
        return "the answer names " + named.value_or("no version") + ", AddOns holds " + installed.value_or("none");
      for (const auto& folder : outcome["folders"]) {
        const std::string name = folder.get<std::string>();
        if (!is_folder(world_->addons_dir / name)) return "the answer names " + name + ", which is not in AddOns";
        if (only_of(m, name) && named && marker(name) != m.id + " " + *named)
          return "the answer names " + name + " of " + *named + ", which holds " + marker(name);
      }
    }
    if (what == "uninstall") {
      if (installed) return "answered ok, and " + m.name + " " + *installed + " is still installed";
      for (const auto& folder : (*reply)["outcome"]["folders"])
        if (is_folder(world_->addons_dir / folder.get<std::string>()))
          return "the answer says " + folder.get<std::string>() + " went, which is still in AddOns";
    }
    return check_everything(true);
  }

  std::optional<std::string> clean_up() {
    AppState& state = world_->state;
    auto listed = find_leftovers_command(state, *world_->catalog, json::object());
    if (!listed.ok()) return "find_leftovers: " + listed.error();
    json folders = json::array();
    std::string names;
    for (const auto& entry : *listed) {
      const std::string folder = entry["folder"].get<std::string>();
      folders.push_back(folder);
      names += " " + folder;
      // The clean-up offers no folder an installed mod's version ships.
      for (const ModModel& m : model_.mods) {
        if (!m.installed) continue;
        const auto shipped = m.shipped(*m.installed);
        if (std::find(shipped.begin(), shipped.end(), folder) != shipped.end())
          return "the clean-up offers " + folder + ", which " + m.name + " " + *m.installed + " ships";
      }
    }
    auto removed = remove_leftovers_command(state, *world_->catalog, *world_->addons, json{{"folders", folders}});
    tell("Clean up leftovers:" + (names.empty() ? std::string(" none") : names) + ": " +
         (removed.ok() ? "ok" : "error \"" + removed.error() + "\""));
    if (!removed.ok()) return "the answer is an error: " + removed.error();
    if (!is_folder(world_->addons_dir / kRelic)) model_.relic = false;
    return check_everything(true);
  }

  std::optional<std::string> edit(const Step& step) {
    // A keep file of an installed mod whose folder is in AddOns.
    std::vector<std::string> editable;
    for (const ModModel& m : model_.mods) {
      if (!m.installed) continue;
      for (const std::string& keep : m.keep)
        if (is_folder(world_->addons_dir / first_part(keep))) editable.push_back(keep);
    }
    if (editable.empty()) return std::nullopt;
    const std::string path = editable[step.pick % editable.size()];
    const std::string bytes = "mine " + std::to_string(seed_) + "-" + std::to_string(++model_.edits);
    write_text(world_->addons_dir / path, bytes);
    // Saved later than anything the program wrote, as minutes of play would have it.
    fs::last_write_time(world_->addons_dir / path,
                        fs::file_time_type::clock::now() + std::chrono::hours(1) + std::chrono::seconds(model_.edits));
    model_.players[path] = bytes;
    tell("The player edits " + path);
    return check_everything(false);
  }

  // The maker's changes, each a catalog load away.
  std::optional<std::string> maker(const Step& step) {
    ModModel& m = mod(step.pick);
    ModModel& other = model_.mods[(step.pick + 1) % 2];
    // The folders the maker may move, rename or drop: not the main folder, not an optional part.
    std::vector<std::string> movable;
    for (const std::string& f : m.folders)
      if (f != m.main && std::find(m.optional.begin(), m.optional.end(), f) == m.optional.end()) movable.push_back(f);
    const auto pick_of = [&](const std::vector<std::string>& list) { return list[step.pick2 % list.size()]; };
    const auto keeps_under = [](const ModModel& x, const std::string& folder) {
      std::vector<std::string> out;
      for (const std::string& k : x.keep)
        if (first_part(k) == folder) out.push_back(k);
      return out;
    };
    // A keep path the catalog stops naming: the player's copy stays theirs where the program met it.
    const auto forget_unmet = [&](const std::string& keep) {
      if (!model_.met.count(keep)) model_.players.erase(keep);
    };
    const auto drop_keep = [&](ModModel& x, const std::string& keep) {
      x.keep.erase(std::find(x.keep.begin(), x.keep.end(), keep));
      forget_unmet(keep);
    };
    const std::string fresh = std::to_string(++model_.names);
    switch (step.kind) {
      case Kind::NewRelease:
        publish(m);
        tell("The maker releases " + m.name + " " + m.current().version);
        break;
      case Kind::MoveFolder: {
        std::vector<std::string> candidates;
        for (const std::string& f : movable)
          if (!other.lists(f)) candidates.push_back(f);
        if (candidates.empty()) return std::nullopt;
        const std::string folder = pick_of(candidates);
        m.folders.erase(std::find(m.folders.begin(), m.folders.end(), folder));
        other.folders.push_back(folder);
        for (const std::string& k : keeps_under(m, folder)) {  // the other mod keeps them now
          m.keep.erase(std::find(m.keep.begin(), m.keep.end(), k));
          other.keep.push_back(k);
        }
        publish(m);
        publish(other);
        tell("The maker moves " + folder + " from " + m.name + " to " + other.name + " (" + m.current().version + ", " +
             other.current().version + ")");
        break;
      }
      case Kind::RenameFolder: {
        if (movable.empty()) return std::nullopt;
        const std::string folder = pick_of(movable);
        const std::string renamed = folder + "R" + fresh;
        *std::find(m.folders.begin(), m.folders.end(), folder) = renamed;
        for (std::string& k : m.keep) {
          if (first_part(k) != folder) continue;
          const std::string moved = renamed + k.substr(folder.size());
          // The player's copy follows the keep path to its new folder (where the program met it).
          forget_unmet(k);
          if (model_.players.count(k) && !other.lists(folder)) {
            model_.players[moved] = model_.players[k];
            model_.players.erase(k);
          }
          k = moved;
        }
        publish(m);
        tell("The maker renames " + folder + " of " + m.name + " to " + renamed + " (" + m.current().version + ")");
        break;
      }
      case Kind::AddFolder: {
        const std::string folder = m.main + "_N" + fresh;
        m.folders.push_back(folder);
        publish(m);
        tell("The maker adds " + folder + " to " + m.name + " (" + m.current().version + ")");
        break;
      }
      case Kind::DropFolder: {
        if (movable.empty()) return std::nullopt;
        const std::string folder = pick_of(movable);
        m.folders.erase(std::find(m.folders.begin(), m.folders.end(), folder));
        for (const std::string& k : keeps_under(m, folder)) drop_keep(m, k);
        publish(m);
        tell("The maker drops " + folder + " from " + m.name + " (" + m.current().version + ")");
        break;
      }
      case Kind::AddKeep: {
        const std::string keep = pick_of(m.folders) + "/Keep" + fresh + ".lua";
        m.keep.push_back(keep);
        tell("The maker adds the keep path " + keep + " to " + m.name);
        break;
      }
      case Kind::DropKeep: {
        if (m.keep.empty()) return std::nullopt;
        const std::string keep = pick_of(m.keep);
        drop_keep(m, keep);
        tell("The maker drops the keep path " + keep + " from " + m.name);
        break;
      }
      case Kind::RenameKeep: {
        if (m.keep.empty()) return std::nullopt;
        std::string& keep = m.keep[step.pick2 % m.keep.size()];
        const std::string renamed = first_part(keep) + "/Renamed" + fresh + ".lua";
        tell("The maker renames the keep path " + keep + " of " + m.name + " to " + renamed);
        forget_unmet(keep);
        keep = renamed;
        break;
      }
      default: return std::nullopt;
    }
    world_->load(model_);
    return check_everything(false);
  }

  // What must hold after every step; `answered_ok`: the step was a command answered "ok".
  std::optional<std::string> check_everything(bool answered_ok) {
    const fs::path& addons_dir = world_->addons_dir;
    // The player's newest bytes of every keep file exist.
    std::set<std::string> everywhere;
    for (const fs::path& root : {world_->root.path() / "game", world_->state.data_dir})
      for (const auto& [path, bytes] : snapshot(root)) everywhere.insert(bytes);
    for (const auto& [path, bytes] : model_.players)
      if (!everywhere.count(bytes)) return "the player's " + path + " (" + bytes + ") is gone";
    // After an "ok", a keep file whose folder is in AddOns holds them.
    if (answered_ok) {
      for (const auto& [path, bytes] : model_.players) {
        if (!model_.kept_by_catalog(path) || !is_folder(addons_dir / first_part(path))) continue;
        const std::string found = read_text(addons_dir / path);
        if (found != bytes) return "AddOns/" + path + " holds \"" + found + "\", not the player's " + bytes;
      }
    }
    // Every installed mod has every folder its version ships, and the model's versions.
    for (const ModModel& m : model_.mods) {
      const std::optional<std::string> installed =
          addon_installed_state()->installed_version(addons_dir, world_->catalog_mod(m));
      if (installed != m.installed)
        return m.name + " is " + installed.value_or("not installed") + ", the player expects " +
               m.installed.value_or("it not installed");
      if (!m.installed) continue;
      for (const std::string& folder : m.shipped(*m.installed))
        if (!is_folder(addons_dir / folder)) return m.name + " " + *m.installed + " lacks its folder " + folder;
    }
    // What the cards offer.
    const std::vector<CatalogRow> rows = card_rows(world_->state, *world_->catalog);
    for (size_t i = 0; i < rows.size(); ++i) {
      const CatalogRow& row = rows[i];
      const ModModel& m = model_.mods[i];
      const std::string expected = m.go_back_offer()   ? "Go back to " + *m.go_back_offer()
                                   : m.restore_offer() ? "Restore " + *m.restore_offer()
                                                       : "";
      if (offer_of(row) != expected)
        return m.name + "'s card offers \"" + offer_of(row) + "\", the player expects \"" + expected + "\"";
      for (const OptionalPartRow& part : row.optional)
        if (part.on == (m.parts_off.count(part.folder) > 0))
          return m.name + "'s card shows " + part.folder + (part.on ? " on" : " off");
    }
    // Nothing outside the mods' folders changed, and nothing of an operation stays beside AddOns.
    if (world_->foreign() != foreign_) return "a file that is not the mods' changed";
    const std::set<std::string> mods_folders = model_.every_mod_folder();
    std::error_code ec;
    for (fs::directory_iterator it(addons_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == kForeign || mods_folders.count(name) || (name == kRelic && model_.relic)) continue;
      return "AddOns holds " + name + ", which is no mod's";
    }
    if (model_.relic && !is_folder(addons_dir / kRelic)) return kRelic + std::string(" left AddOns");
    for (fs::directory_iterator it(addons_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != "AddOns") return "Interface holds " + it->path().filename().string();
    return std::nullopt;
  }

  uint64_t seed_;
  std::vector<Step> steps_;
  Model model_;
  std::unique_ptr<World> world_;
  std::map<std::string, std::string> foreign_;
  std::vector<std::string> story_;
};

std::optional<std::string> fails(uint64_t seed, const std::vector<Step>& steps, std::vector<std::string>* story) {
  Walk walk(seed, steps);
  std::optional<std::string> broken = walk.run();
  if (story) *story = walk.story();
  return broken;
}

// The shortest sequence found that still breaks: steps left out one at a time while it does.
std::vector<Step> shrunk(uint64_t seed, std::vector<Step> steps) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      std::vector<Step> fewer = steps;
      fewer.erase(fewer.begin() + static_cast<long>(i));
      if (fails(seed, fewer, nullptr)) {
        steps = std::move(fewer);
        smaller = true;
        --i;
      }
    }
  }
  return steps;
}

uint64_t env_number(const char* name, uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

void walk_seeds(Mix mix, uint64_t first, uint64_t count) {
  first = env_number("KM_WALK_FIRST_SEED", first);
  count = env_number("KM_WALK_SEEDS", count);
  const char* mix_name = mix == Mix::Clicks ? "clicks and releases" : "with the maker's changes";
  uint64_t broken = 0;
  std::string first_story;
  std::string broken_seeds;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const std::vector<Step> steps = steps_for(seed, mix);
    if (!fails(seed, steps, nullptr)) continue;
    ++broken;
    if (broken_seeds.size() < 400) broken_seeds += " " + std::to_string(seed);
    if (!first_story.empty()) continue;
    std::vector<std::string> story;
    const std::vector<Step> shortest = shrunk(seed, steps);
    const std::optional<std::string> why = fails(seed, shortest, &story);
    first_story = "seed " + std::to_string(seed) + ", shrunk from " + std::to_string(steps.size()) + " to " +
                  std::to_string(shortest.size()) + " steps:\n";
    for (size_t i = 0; i < story.size(); ++i) first_story += "  " + std::to_string(i + 1) + ". " + story[i] + "\n";
    first_story += "  broken: " + why.value_or("(no longer)") + "\n";
  }
  std::printf("[ WALK     ] %s: %llu sequences (seeds %llu to %llu), %llu broken\n", mix_name,
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + count - 1), static_cast<unsigned long long>(broken));
  EXPECT_EQ(broken, 0u) << broken << " of " << count << " sequences broke (seeds" << broken_seeds
                        << "); the first, shrunk:\n"
                        << first_story;
}

TEST(RandomWalk, ClicksAndReleasesKeepEveryModWholeAndThePlayersFiles) { walk_seeds(Mix::Clicks, 1, 600); }

TEST(RandomWalk, TheMakersChangesKeepEveryModWholeAndThePlayersFiles) { walk_seeds(Mix::Maker, 1, 600); }

}  // namespace random_walk
}  // namespace
}  // namespace km
