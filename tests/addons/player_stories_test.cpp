// Stories a player lives through with the page's commands while the maker changes a mod over time
// in ways the catalog allows: folders renamed, merged or added by a release, a folder two mods
// share (and one the maker moves from one mod to the other), a keep path that names a folder, a
// keep path whose folder the maker renames, a part switched around a rollback. Each action answers
// what it should (every command "ok", with the note it gives), AddOns holds after it exactly the
// release its answer names, the card offers what it should, and the player's newest keep file is
// found with its bytes at the end. Each story runs with the game on the data folder's file system
// and on another.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <map>
#include <mutex>

#include "addons/addon_installed_state.h"
#include "addons/addons_commands.h"
#include "addons/addons_state.h"
#include "archive/zip_writer.h"
#include "card_offers.h"
#include "catalog/catalog.h"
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
// A namespace of its own: the unity build compiles these stories in one source with other add-on
// tests whose helpers have the same short names.
namespace player_stories {

using namespace km::testing;
namespace fs = std::filesystem;
using Folders = std::map<std::string, std::string>;  // folder in AddOns -> the release it holds ("id version")

// A release of one mod: its top folders (each with a file telling the release), the main
// folder's TOC, and the default copies of the mod's keep files.
struct Release {
  // Appears three times: in each folder's release.txt, in the TOC's Version line, and as the key a
  // Publish step uses to find this release.
  std::string version;
  // May name more or fewer folders than the catalog lists for the mod; the zip and the published
  // document follow this list, not the catalog's.
  std::vector<std::string> folders;
  // Paths start at a top folder, as in "KelvorsShared/Mine.lua", because they go into the zip
  // unchanged.
  std::vector<std::pair<std::string, std::string>> files;  // more files: path, contents
  // The folders the release document marks as parts the player can switch off; each is also in
  // `folders`, so the zip holds it.
  std::vector<std::string> optional;
};

// Builds the zip whose release.txt files addons_now later reads back. For kelvorsa 1.0.0 with main
// folder KelvorsA it holds KelvorsA/release.txt and KelvorsShared/release.txt, both "kelvorsa
// 1.0.0", then KelvorsA/KelvorsA.toc and the default KelvorsShared/Mine.lua. The marker must keep
// the form "id version", or no expected Folders map would match.
std::string zip_of(const std::string& id, const std::string& main, const Release& release) {
  std::vector<ZipEntry> entries;
  for (const std::string& folder : release.folders) {
    entries.push_back(ZipEntry::file(folder + "/release.txt", id + " " + release.version));
    // Just the main folder gets a TOC, so a release that left the main folder out of its list
    // would ship with none.
    if (folder == main)
      entries.push_back(ZipEntry::file(folder + "/" + folder + ".toc", "## Version: " + release.version + "\n"));
  }
  for (const auto& [path, contents] : release.files) entries.push_back(ZipEntry::file(path, contents));
  return make_zip(entries);
}

// The release documents and zips of every mod of a story.
class Publisher {
 public:
  // The mod's document now offers this release; answers the release as a catalog load reads it.
  Latest publish(const CatalogMod& mod, const Release& release) {
    // The mod must have its `toc` set, as mod_of does: it tells zip_of which folder is the main
    // one. The folder list sent is the release's own, which is how KelvorsE_Data reaches the
    // program though the catalog never lists it.
    return server_.publish(mod.id.str(), release.version, release.folders, release.optional,
                           zip_of(mod.id.str(), *mod.toc, release));
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  // One server lasts for the whole story, so the address a Catalog step gives a mod stays good for
  // every later Publish step.
  testing::ReleasePublisher server_;
};

// One thing the player (or the maker) does, and what it must leave.
struct Step {
  // Catalog, Publish, Edit and Offers steps end inside the test's switch. The others run a
  // command, and its reply, AddOns and the leftovers are then checked.
  enum Kind { Catalog, Publish, Install, Rollback, Uninstall, PartOff, PartOn, Edit, Offers } kind;
  // Empty for an Edit step, which belongs to no mod. For the others it is the key into the test's
  // maps and the story's releases.
  std::string id;                      // the mod
  // Left empty on a PartOn step when the mod is not installed: the switch is only remembered, and
  // the reply must then be null.
  std::optional<std::string> version;  // the answer's new version (Install, Rollback, PartOn); Publish: the release
  // Compared as a whole map, so a folder too many fails the step just as a missing one does. Empty
  // means AddOns holds nothing.
  Folders addons;                      // AddOns after a command: every top folder and the release it holds
  std::string path;                    // Edit: the keep path under AddOns; PartOff/PartOn: the part; Offers: the offer
  // Has to be set on a Catalog step; the test fails at once without it.
  std::optional<CatalogMod> mod;       // Catalog: the mod as the catalog now lists it
  // When empty, a reply that is an object must carry a null note, so an unexpected note fails the
  // step too.
  std::optional<std::string> note;     // the answer's note
};

// Steps run in order against one program state, so each expected folder map depends on all the
// steps before it. The name also becomes the test's name and part of the player's bytes, so it
// must be unique among the stories even after punctuation is turned into underscores.
struct Story {
  std::string name;
  // Must hold each version that a Publish step names for the mod; the lookup takes for granted
  // that it finds one.
  std::map<std::string, std::vector<Release>> releases;  // by mod id
  std::vector<Step> steps;
  std::string found;  // where the player's bytes are at the end: "AddOns/...", else under the data folder
};

// Needs at least one folder, since the first becomes the main one. The keep paths are relative to
// AddOns. The address of the release document is left out here, because it is known only once the
// test's server runs; the Catalog step fills it in.
CatalogMod mod_of(const std::string& id, std::vector<std::string> folders, std::vector<std::string> keep) {
  CatalogMod mod{.id = test_mod_id(id)};
  // With the name equal to the id, the note built by stays_for can name the other mod by its id.
  mod.name = id;
  mod.folders = std::move(folders);
  // Reads the list from its new home: the parameter was moved from on the line before.
  mod.toc = mod.folders.front();
  mod.keep = std::move(keep);
  return mod;
}

// Reading the id and moving the mod in one list is sound because a braced list is evaluated left
// to right: the id is copied out before the mod is moved.
Step catalog(CatalogMod mod) { return {Step::Catalog, mod.id.str(), {}, {}, {}, std::move(mod), {}}; }
// The version must be among the story's releases for this mod, and a Catalog step for the mod must
// come earlier.
Step publish(const std::string& id, const std::string& version) { return {Step::Publish, id, version, {}, {}, {}, {}}; }
// Serves for a first install and for an update alike; the test sends the same command for both,
// and what is in AddOns makes the difference.
Step install(const std::string& id, const std::string& version, Folders addons,
             std::optional<std::string> note = std::nullopt) {
  return {Step::Install, id, version, std::move(addons), {}, {}, std::move(note)};
}
// Stands for both offers of the card, "Go back to" and "Restore". The version is the one that
// comes back, so after an update from 1.0.0 to 2.0.0 a first rollback names 1.0.0 and a second
// names 2.0.0.
Step rollback(const std::string& id, const std::string& version, Folders addons,
              std::optional<std::string> note = std::nullopt) {
  return {Step::Rollback, id, version, std::move(addons), {}, {}, std::move(note)};
}
// No version is given, which makes the test expect a null new_version in the outcome.
Step uninstall(const std::string& id, Folders addons, std::optional<std::string> note = std::nullopt) {
  return {Step::Uninstall, id, std::nullopt, std::move(addons), {}, {}, std::move(note)};
}
// Switching a part on while its mod is installed answers with a version, and that is the newest
// published release, not the one in AddOns: after going back from 2.0.0 to 1.0.0 with the part
// off, switching it on brings 2.0.0. Switching off, or on while the mod is uninstalled, takes an
// empty version and expects a null reply.
Step part(const std::string& id, const std::string& folder, bool on, std::optional<std::string> version,
          Folders addons) {
  return {on ? Step::PartOn : Step::PartOff, id, std::move(version), std::move(addons), folder, {}, {}};
}
// The player saves the keep file; each save has bytes of its own, and the story ends with the last.
Step edit(const std::string& path) { return {Step::Edit, {}, {}, {}, path, {}, {}}; }
// What the mod's card offers to go back to ("" for nothing).
Step offers(const std::string& id, const std::string& offer) { return {Step::Offers, id, {}, {}, offer, {}, {}}; }
// The note of an answer that left the shared folder for the other mod.
std::string stays_for(const std::string& other) { return "KelvorsShared stays in AddOns: " + other + " uses it too."; }

// The steps of `first`, then `more`.
std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
  // `first` is a copy, so a shared beginning such as both_installed_edited can be continued by
  // several stories without one changing another's.
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Every top folder of AddOns and the release its marker file names.
Folders addons_now(const fs::path& addons_dir) {
  // Stays empty both when AddOns is empty and when it does not exist, so a story can expect {}
  // without saying which.
  Folders folders;
  std::error_code ec;
  // The error code keeps a missing folder from throwing: the iterator then equals the end and the
  // loop does not run. Stepping with increment(ec) rather than ++ keeps later errors from throwing
  // as well.
  for (fs::directory_iterator it(addons_dir, ec), end; !ec && it != end; it.increment(ec))
    folders[it->path().filename().string()] = read_text(it->path() / "release.txt");
  return folders;
}

// Called anew for the number of stories, for each test's name and in each test body, so it must
// give the same stories in the same order every time: a test knows its story by index alone.
std::vector<Story> stories() {
  // The keep file lies inside the optional part, so switching the part off takes the player's file
  // out of AddOns with it.
  const CatalogMod o = mod_of("kelvorso", {"KelvorsO", "KelvorsO_Part"}, {"KelvorsO_Part/Prefs.lua"});
  const auto o_release = [](const std::string& v) {
    return Release{v, {"KelvorsO", "KelvorsO_Part"}, {{"KelvorsO_Part/Prefs.lua", "default " + v}}, {"KelvorsO_Part"}};
  };
  const std::map<std::string, std::vector<Release>> o_releases = {
      {"kelvorso", {o_release("1.0.0"), o_release("2.0.0")}}};
  // The part is missing here: this is AddOns with KelvorsO_Part switched off, and also after going
  // back to 1.0.0 while it is off.
  const Folders o1 = {{"KelvorsO", "kelvorso 1.0.0"}};
  const Folders o2 = {{"KelvorsO", "kelvorso 2.0.0"}};
  const Folders o2_part = {{"KelvorsO", "kelvorso 2.0.0"}, {"KelvorsO_Part", "kelvorso 2.0.0"}};

  // Both mods ship KelvorsShared, but only this one declares the keep file in it. An install of
  // kelvorsb must therefore respect a keep path that its own catalog entry does not have.
  const CatalogMod a = mod_of("kelvorsa", {"KelvorsA", "KelvorsShared"}, {"KelvorsShared/Mine.lua"});
  const CatalogMod b = mod_of("kelvorsb", {"KelvorsB", "KelvorsShared"}, {});
  // Each mod's zip brings its own default Mine.lua, so any install or update of either could
  // replace the player's copy. The folder's marker shows which mod wrote it last.
  const auto shared_release = [](const std::string& main, const std::string& v) {
    return Release{v, {main, "KelvorsShared"}, {{"KelvorsShared/Mine.lua", "default " + v}}, {}};
  };
  const std::map<std::string, std::vector<Release>> ab_releases = {
      {"kelvorsa", {shared_release("KelvorsA", "1.0.0"), shared_release("KelvorsA", "2.0.0")}},
      {"kelvorsb",
       {shared_release("KelvorsB", "1.0.0"), shared_release("KelvorsB", "2.0.0"),
        shared_release("KelvorsB", "3.0.0")}}};

  // The keep path names a folder and the releases fill it with default.lua. The player saves
  // me.lua there, a file no release ships, so it survives only if the folder's whole contents are
  // kept.
  const CatalogMod d = mod_of("kelvorsd", {"KelvorsD"}, {"KelvorsD/Profiles"});
  const auto d_release = [](const std::string& v) {
    return Release{v, {"KelvorsD"}, {{"KelvorsD/Profiles/default.lua", "default " + v}}, {}};
  };

  // One mod as the catalog lists it before and after a folder is renamed. Its story has release
  // 1.0.0 alone, with the old folder, so the restore must bring back KelvorsN_Settings though the
  // catalog by then names KelvorsN_Config.
  const CatalogMod n1 = mod_of("kelvorsn", {"KelvorsN", "KelvorsN_Settings"}, {"KelvorsN_Settings/WTF.lua"});
  const CatalogMod n2 = mod_of("kelvorsn", {"KelvorsN", "KelvorsN_Config"}, {"KelvorsN_Config/WTF.lua"});

  // The catalog names KelvorsE alone while each release also brings KelvorsE_Data, so go back and
  // uninstall must learn of the second folder from what was installed.
  const CatalogMod e = mod_of("kelvorse", {"KelvorsE"}, {"KelvorsE/Config.lua"});
  const auto e_release = [](const std::string& v) {
    return Release{v, {"KelvorsE", "KelvorsE_Data"}, {{"KelvorsE/Config.lua", "default " + v}}, {}};
  };

  // The rename touches a folder beside the keep file: Prefs.lua stays in KelvorsQ throughout. Each
  // rollback has to swap KelvorsQ_Settings and KelvorsQ_Config and leave just one of them.
  const CatalogMod q1 = mod_of("kelvorsq", {"KelvorsQ", "KelvorsQ_Settings"}, {"KelvorsQ/Prefs.lua"});
  const CatalogMod q2 = mod_of("kelvorsq", {"KelvorsQ", "KelvorsQ_Config"}, {"KelvorsQ/Prefs.lua"});
  // Three folders become one. The update must take KelvorsM_A and KelvorsM_B away, the first
  // rollback must bring both back, and the second must remove them again.
  const CatalogMod m1 = mod_of("kelvorsm", {"KelvorsM", "KelvorsM_A", "KelvorsM_B"}, {"KelvorsM/Prefs.lua"});
  const CatalogMod m2 = mod_of("kelvorsm", {"KelvorsM"}, {"KelvorsM/Prefs.lua"});

  // The maker moves the shared folder, with the keep path in it, from a to b.
  const CatalogMod a_without = mod_of("kelvorsa", {"KelvorsA"}, {});
  const CatalogMod b_alone = mod_of("kelvorsb", {"KelvorsB"}, {});
  const CatalogMod b_with = mod_of("kelvorsb", {"KelvorsB", "KelvorsShared"}, {"KelvorsShared/Mine.lua"});
  // kelvorsa ships the shared folder only in 1.0.0, and kelvorsb only from 2.0.0. In between, the
  // folder in AddOns can still be the one kelvorsa 1.0.0 wrote.
  const std::map<std::string, std::vector<Release>> moved_releases = {
      {"kelvorsa",
       {shared_release("KelvorsA", "1.0.0"), Release{"2.0.0", {"KelvorsA"}, {}, {}},
        Release{"3.0.0", {"KelvorsA"}, {}, {}}}},
      {"kelvorsb", {Release{"1.0.0", {"KelvorsB"}, {}, {}}, shared_release("KelvorsB", "2.0.0")}}};
  // The maker renames the folder that holds the keep file, the keep path with it.
  const CatalogMod s1 = mod_of("kelvorss", {"KelvorsS", "KelvorsS_Set"}, {"KelvorsS_Set/WTF.lua"});
  // The keep path changes along with the folder, so the player's KelvorsS_Set/WTF.lua has to
  // arrive at KelvorsS_Set1/WTF.lua in place of "default 2", and still be there after 3.0.0.
  const CatalogMod s2 = mod_of("kelvorss", {"KelvorsS", "KelvorsS_Set1"}, {"KelvorsS_Set1/WTF.lua"});
  const std::map<std::string, std::vector<Release>> renamed_releases = {
      {"kelvorss",
       {Release{"1.0.0", {"KelvorsS", "KelvorsS_Set"}, {{"KelvorsS_Set/WTF.lua", "default 1"}}, {}},
        Release{"2.0.0", {"KelvorsS", "KelvorsS_Set1"}, {{"KelvorsS_Set1/WTF.lua", "default 2"}}, {}},
        Release{"3.0.0", {"KelvorsS", "KelvorsS_Set1"}, {{"KelvorsS_Set1/WTF.lua", "default 3"}}, {}}}}};
  const Folders a1 = {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsShared", "kelvorsa 1.0.0"}};
  // The shared folder carries kelvorsb's marker because kelvorsb was installed second and replaced
  // it.
  const Folders a1_b1 = {
      {"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsb 1.0.0"}};
  // Updating kelvorsa alone takes the shared folder over again, so its marker says kelvorsa 2.0.0
  // beside a kelvorsb that is still at 1.0.0.
  const Folders a2_b1 = {
      {"KelvorsA", "kelvorsa 2.0.0"}, {"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsa 2.0.0"}};
  const Folders o1_part = {{"KelvorsO", "kelvorso 1.0.0"}, {"KelvorsO_Part", "kelvorso 1.0.0"}};

  // Both mods installed, the player's file in the shared folder edited; then the first updated and uninstalled.
  const std::vector<Step> both_installed_edited = {catalog(a),
                                                   catalog(b),
                                                   publish("kelvorsa", "1.0.0"),
                                                   publish("kelvorsb", "1.0.0"),
                                                   install("kelvorsa", "1.0.0", a1),
                                                   install("kelvorsb", "1.0.0", a1_b1),
                                                   edit("KelvorsShared/Mine.lua")};
  // After the uninstall the shared folder stays for kelvorsb but keeps the contents kelvorsa 2.0.0
  // gave it; it is not put back to kelvorsb's own. Stories built on this start from that mixed
  // state.
  const std::vector<Step> a2_uninstalled_beside_b =
      then(both_installed_edited,
           {publish("kelvorsa", "2.0.0"), install("kelvorsa", "2.0.0", a2_b1),
            uninstall("kelvorsa", {{"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsa 2.0.0"}},
                      stays_for("kelvorsb"))});

  // Most stories end with the player's file back in AddOns. The others end with it out of play,
  // and the place depends on the last steps: under keep/ or optional-off/ when the part ends
  // switched off, under backups/ when the mod ends uninstalled. New stories can be added anywhere,
  // as each test takes its name from the story and not from its index.
  return {
      {"both uninstalled, then installed again, the keep file's mod first", ab_releases,
       then(both_installed_edited,
            {uninstall("kelvorsa", {{"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsb 1.0.0"}},
                       stays_for("kelvorsb")),
             uninstall("kelvorsb", {}), install("kelvorsa", "1.0.0", a1), install("kelvorsb", "1.0.0", a1_b1)}),
       "AddOns/KelvorsShared/Mine.lua"},
      {"the other mod uninstalled and restored while the first ships the shared folder, then updated twice",
       ab_releases,
       then(both_installed_edited,
            {uninstall("kelvorsb", {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsShared", "kelvorsb 1.0.0"}},
                       stays_for("kelvorsa")),
             offers("kelvorsb", "Restore 1.0.0"), rollback("kelvorsb", "1.0.0", a1_b1), publish("kelvorsb", "2.0.0"),
             install(
                 "kelvorsb", "2.0.0",
                 {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}}),
             offers("kelvorsb", "Go back to 1.0.0"), publish("kelvorsb", "3.0.0"),
             install("kelvorsb", "3.0.0",
                     {{"KelvorsA", "kelvorsa 1.0.0"},
                      {"KelvorsB", "kelvorsb 3.0.0"},
                      {"KelvorsShared", "kelvorsb 3.0.0"}})}),
       "AddOns/KelvorsShared/Mine.lua"},
      {"update, uninstall and restore while the other mod ships the shared folder", ab_releases,
       then(a2_uninstalled_beside_b, {offers("kelvorsa", "Restore 2.0.0"), rollback("kelvorsa", "2.0.0", a2_b1)}),
       "AddOns/KelvorsShared/Mine.lua"},
      {"restore after both were uninstalled", ab_releases,
       then(a2_uninstalled_beside_b,
            {uninstall("kelvorsb", {}),
             rollback("kelvorsa", "2.0.0", {{"KelvorsA", "kelvorsa 2.0.0"}, {"KelvorsShared", "kelvorsa 2.0.0"}})}),
       "AddOns/KelvorsShared/Mine.lua"},
      {"a part off and on, then go back",
       o_releases,
       {catalog(o), publish("kelvorso", "1.0.0"), install("kelvorso", "1.0.0", o1_part),
        edit("KelvorsO_Part/Prefs.lua"), part("kelvorso", "KelvorsO_Part", false, {}, o1),
        part("kelvorso", "KelvorsO_Part", true, "1.0.0", o1_part), offers("kelvorso", "Go back to 1.0.0"),
        rollback("kelvorso", "1.0.0", o1_part)},
       "AddOns/KelvorsO_Part/Prefs.lua"},
      {"a part off, uninstall, the part on, restore",
       o_releases,
       {catalog(o), publish("kelvorso", "1.0.0"), install("kelvorso", "1.0.0", o1_part),
        edit("KelvorsO_Part/Prefs.lua"), part("kelvorso", "KelvorsO_Part", false, {}, o1), uninstall("kelvorso", {}),
        part("kelvorso", "KelvorsO_Part", true, {}, {}), offers("kelvorso", "Restore 1.0.0"),
        rollback("kelvorso", "1.0.0", o1_part)},
       "AddOns/KelvorsO_Part/Prefs.lua"},
      {"update, the part's keep file edited, the part off, uninstall, the part on, restore, the part off",
       o_releases,
       {catalog(o), publish("kelvorso", "1.0.0"), install("kelvorso", "1.0.0", o1_part),
        edit("KelvorsO_Part/Prefs.lua"), publish("kelvorso", "2.0.0"), install("kelvorso", "2.0.0", o2_part),
        edit("KelvorsO_Part/Prefs.lua"), part("kelvorso", "KelvorsO_Part", false, {}, o2), uninstall("kelvorso", {}),
        part("kelvorso", "KelvorsO_Part", true, {}, {}), rollback("kelvorso", "2.0.0", o2_part),
        part("kelvorso", "KelvorsO_Part", false, {}, o2)},
       "keep/kelvorso/KelvorsO_Part/Prefs.lua"},
      {"the maker moves the shared folder to the other mod, then the first is updated twice",
       moved_releases,
       {catalog(a), catalog(b_alone), publish("kelvorsa", "1.0.0"), publish("kelvorsb", "1.0.0"),
        install("kelvorsa", "1.0.0", a1),
        install("kelvorsb", "1.0.0",
                {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsa 1.0.0"}}),
        edit("KelvorsShared/Mine.lua"), catalog(a_without), catalog(b_with), publish("kelvorsa", "2.0.0"),
        publish("kelvorsb", "2.0.0"),
        install("kelvorsb", "2.0.0",
                {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}}),
        install("kelvorsa", "2.0.0",
                {{"KelvorsA", "kelvorsa 2.0.0"}, {"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}},
                stays_for("kelvorsb")),
        publish("kelvorsa", "3.0.0"),
        install("kelvorsa", "3.0.0",
                {{"KelvorsA", "kelvorsa 3.0.0"}, {"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}})},
       "AddOns/KelvorsShared/Mine.lua"},
      {"the maker moves the shared folder to the other mod, then the first is uninstalled, installed and updated",
       moved_releases,
       {catalog(a), catalog(b_alone), publish("kelvorsa", "1.0.0"), publish("kelvorsb", "1.0.0"),
        install("kelvorsa", "1.0.0", a1),
        install("kelvorsb", "1.0.0",
                {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsa 1.0.0"}}),
        edit("KelvorsShared/Mine.lua"), catalog(a_without), catalog(b_with), publish("kelvorsb", "2.0.0"),
        install("kelvorsb", "2.0.0",
                {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}}),
        uninstall("kelvorsa", {{"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}},
                  stays_for("kelvorsb")),
        publish("kelvorsa", "2.0.0"),
        install("kelvorsa", "2.0.0",
                {{"KelvorsA", "kelvorsa 2.0.0"}, {"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}}),
        publish("kelvorsa", "3.0.0"),
        install("kelvorsa", "3.0.0",
                {{"KelvorsA", "kelvorsa 3.0.0"}, {"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}})},
       "AddOns/KelvorsShared/Mine.lua"},
      {"the maker renames the keep file's folder, then two updates",
       renamed_releases,
       {catalog(s1), publish("kelvorss", "1.0.0"),
        install("kelvorss", "1.0.0", {{"KelvorsS", "kelvorss 1.0.0"}, {"KelvorsS_Set", "kelvorss 1.0.0"}}),
        edit("KelvorsS_Set/WTF.lua"), catalog(s2), publish("kelvorss", "2.0.0"),
        install("kelvorss", "2.0.0", {{"KelvorsS", "kelvorss 2.0.0"}, {"KelvorsS_Set1", "kelvorss 2.0.0"}}),
        publish("kelvorss", "3.0.0"),
        install("kelvorss", "3.0.0", {{"KelvorsS", "kelvorss 3.0.0"}, {"KelvorsS_Set1", "kelvorss 3.0.0"}})},
       "AddOns/KelvorsS_Set1/WTF.lua"},
      {"a part switched off, go back, on and off again",
       o_releases,
       {catalog(o), publish("kelvorso", "1.0.0"),
        install("kelvorso", "1.0.0", {{"KelvorsO", "kelvorso 1.0.0"}, {"KelvorsO_Part", "kelvorso 1.0.0"}}),
        publish("kelvorso", "2.0.0"), install("kelvorso", "2.0.0", o2_part), edit("KelvorsO_Part/Prefs.lua"),
        part("kelvorso", "KelvorsO_Part", false, {}, o2), rollback("kelvorso", "1.0.0", o1),
        part("kelvorso", "KelvorsO_Part", true, "2.0.0", o2_part), part("kelvorso", "KelvorsO_Part", false, {}, o2)},
       "optional-off/kelvorso/KelvorsO_Part/Prefs.lua"},
      {"a part switched off, go back, uninstall, restore, on",
       o_releases,
       {catalog(o), publish("kelvorso", "1.0.0"),
        install("kelvorso", "1.0.0", {{"KelvorsO", "kelvorso 1.0.0"}, {"KelvorsO_Part", "kelvorso 1.0.0"}}),
        publish("kelvorso", "2.0.0"), install("kelvorso", "2.0.0", o2_part), edit("KelvorsO_Part/Prefs.lua"),
        part("kelvorso", "KelvorsO_Part", false, {}, o2), rollback("kelvorso", "1.0.0", o1), uninstall("kelvorso", {}),
        rollback("kelvorso", "1.0.0", o1), part("kelvorso", "KelvorsO_Part", true, "2.0.0", o2_part)},
       "AddOns/KelvorsO_Part/Prefs.lua"},
      {"two updates of the other mod that shares the folder",
       ab_releases,
       {catalog(a), catalog(b), publish("kelvorsa", "1.0.0"), publish("kelvorsb", "1.0.0"),
        install("kelvorsa", "1.0.0", {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsShared", "kelvorsa 1.0.0"}}),
        install("kelvorsb", "1.0.0",
                {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsb 1.0.0"}}),
        edit("KelvorsShared/Mine.lua"), publish("kelvorsb", "2.0.0"),
        install("kelvorsb", "2.0.0",
                {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 2.0.0"}, {"KelvorsShared", "kelvorsb 2.0.0"}}),
        publish("kelvorsb", "3.0.0"),
        install("kelvorsb", "3.0.0",
                {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 3.0.0"}, {"KelvorsShared", "kelvorsb 3.0.0"}})},
       "AddOns/KelvorsShared/Mine.lua"},
      {"uninstall the other mod that shares the folder, update the first, install the other",
       ab_releases,
       {catalog(a), catalog(b), publish("kelvorsa", "1.0.0"), publish("kelvorsb", "1.0.0"),
        install("kelvorsa", "1.0.0", {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsShared", "kelvorsa 1.0.0"}}),
        install("kelvorsb", "1.0.0",
                {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsb 1.0.0"}}),
        edit("KelvorsShared/Mine.lua"),
        uninstall("kelvorsb", {{"KelvorsA", "kelvorsa 1.0.0"}, {"KelvorsShared", "kelvorsb 1.0.0"}},
                  stays_for("kelvorsa")),
        publish("kelvorsa", "2.0.0"),
        install("kelvorsa", "2.0.0", {{"KelvorsA", "kelvorsa 2.0.0"}, {"KelvorsShared", "kelvorsa 2.0.0"}}),
        install("kelvorsb", "1.0.0",
                {{"KelvorsA", "kelvorsa 2.0.0"}, {"KelvorsB", "kelvorsb 1.0.0"}, {"KelvorsShared", "kelvorsb 1.0.0"}})},
       "AddOns/KelvorsShared/Mine.lua"},
      {"a keep path that names a folder, through two updates",
       {{"kelvorsd", {d_release("1.0.0"), d_release("2.0.0"), d_release("3.0.0")}}},
       {catalog(d), publish("kelvorsd", "1.0.0"), install("kelvorsd", "1.0.0", {{"KelvorsD", "kelvorsd 1.0.0"}}),
        edit("KelvorsD/Profiles/me.lua"), publish("kelvorsd", "2.0.0"),
        install("kelvorsd", "2.0.0", {{"KelvorsD", "kelvorsd 2.0.0"}}), publish("kelvorsd", "3.0.0"),
        install("kelvorsd", "3.0.0", {{"KelvorsD", "kelvorsd 3.0.0"}})},
       "AddOns/KelvorsD/Profiles/me.lua"},
      {"uninstall, the catalog renames a folder, restore",
       {{"kelvorsn",
         {Release{"1.0.0", {"KelvorsN", "KelvorsN_Settings"}, {{"KelvorsN_Settings/WTF.lua", "default"}}, {}}}}},
       {catalog(n1), publish("kelvorsn", "1.0.0"),
        install("kelvorsn", "1.0.0", {{"KelvorsN", "kelvorsn 1.0.0"}, {"KelvorsN_Settings", "kelvorsn 1.0.0"}}),
        edit("KelvorsN_Settings/WTF.lua"), uninstall("kelvorsn", {}), catalog(n2),
        rollback("kelvorsn", "1.0.0", {{"KelvorsN", "kelvorsn 1.0.0"}, {"KelvorsN_Settings", "kelvorsn 1.0.0"}})},
       "AddOns/KelvorsN_Settings/WTF.lua"},
      {"a folder only the releases list, through go back and uninstall",
       {{"kelvorse", {e_release("1.0.0"), e_release("2.0.0")}}},
       {catalog(e), publish("kelvorse", "1.0.0"),
        install("kelvorse", "1.0.0", {{"KelvorsE", "kelvorse 1.0.0"}, {"KelvorsE_Data", "kelvorse 1.0.0"}}),
        publish("kelvorse", "2.0.0"),
        install("kelvorse", "2.0.0", {{"KelvorsE", "kelvorse 2.0.0"}, {"KelvorsE_Data", "kelvorse 2.0.0"}}),
        edit("KelvorsE/Config.lua"),
        rollback("kelvorse", "1.0.0", {{"KelvorsE", "kelvorse 1.0.0"}, {"KelvorsE_Data", "kelvorse 1.0.0"}}),
        uninstall("kelvorse", {})},
       "backups/kelvorse/KelvorsE/Config.lua"},
      {"a release renames a folder, then two rollbacks",
       {{"kelvorsq",
         {Release{"1.0.0", {"KelvorsQ", "KelvorsQ_Settings"}, {{"KelvorsQ/Prefs.lua", "default 1"}}, {}},
          Release{"2.0.0", {"KelvorsQ", "KelvorsQ_Config"}, {{"KelvorsQ/Prefs.lua", "default 2"}}, {}}}}},
       {catalog(q1), publish("kelvorsq", "1.0.0"),
        install("kelvorsq", "1.0.0", {{"KelvorsQ", "kelvorsq 1.0.0"}, {"KelvorsQ_Settings", "kelvorsq 1.0.0"}}),
        edit("KelvorsQ/Prefs.lua"), catalog(q2), publish("kelvorsq", "2.0.0"),
        install("kelvorsq", "2.0.0", {{"KelvorsQ", "kelvorsq 2.0.0"}, {"KelvorsQ_Config", "kelvorsq 2.0.0"}}),
        rollback("kelvorsq", "1.0.0", {{"KelvorsQ", "kelvorsq 1.0.0"}, {"KelvorsQ_Settings", "kelvorsq 1.0.0"}}),
        rollback("kelvorsq", "2.0.0", {{"KelvorsQ", "kelvorsq 2.0.0"}, {"KelvorsQ_Config", "kelvorsq 2.0.0"}})},
       "AddOns/KelvorsQ/Prefs.lua"},
      {"a release merges two folders, then two rollbacks",
       {{"kelvorsm",
         {Release{"1.0.0", {"KelvorsM", "KelvorsM_A", "KelvorsM_B"}, {{"KelvorsM/Prefs.lua", "default 1"}}, {}},
          Release{"2.0.0", {"KelvorsM"}, {{"KelvorsM/Prefs.lua", "default 2"}}, {}}}}},
       {catalog(m1), publish("kelvorsm", "1.0.0"),
        install("kelvorsm", "1.0.0",
                {{"KelvorsM", "kelvorsm 1.0.0"}, {"KelvorsM_A", "kelvorsm 1.0.0"}, {"KelvorsM_B", "kelvorsm 1.0.0"}}),
        edit("KelvorsM/Prefs.lua"), catalog(m2), publish("kelvorsm", "2.0.0"),
        install("kelvorsm", "2.0.0", {{"KelvorsM", "kelvorsm 2.0.0"}}),
        rollback("kelvorsm", "1.0.0",
                 {{"KelvorsM", "kelvorsm 1.0.0"}, {"KelvorsM_A", "kelvorsm 1.0.0"}, {"KelvorsM_B", "kelvorsm 1.0.0"}}),
        rollback("kelvorsm", "2.0.0", {{"KelvorsM", "kelvorsm 2.0.0"}})},
       "AddOns/KelvorsM/Prefs.lua"},
  };
}

// The player saves the file after everything the program wrote so far: its time of change is
// set past theirs, as minutes of play would put it.
void save_players_file(const fs::path& file, const std::string& contents) {
  write_text(file, contents);
  // Without this, files written within the same moment could carry equal times, and code that
  // picks the newest copy by time could not tell the player's from a default. Each save is an hour
  // past its own moment, so it also counts as newer than what later steps write within the test.
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
}

// A story, and whether the game is on a file system of its own (nothing moves between it and the
// data folder by rename).
using StoryCase = std::tuple<size_t, bool>;

// Carries only the parameters; each test builds its own state, so the stories can run alone or in
// any order.
class PlayerStory : public ::testing::TestWithParam<StoryCase> {};

// Plays one story: Catalog and Publish steps change what the program sees on offer, Edit steps
// write the player's file, and command steps are checked for reply, AddOns and leftovers. The
// player's bytes are looked for once, after the last step, so a story may move them about in
// between.
TEST_P(PlayerStory, EachAnswerIsTrueAndThePlayersFileOutlivesTheMakersChanges) {
  const auto [index, two_disks] = GetParam();
  AddonServices services;
  // The commands see the game as closed, whatever is running on the machine.
  services.game_running = [] { return false; };
  // Lives outside the inner block so that the state, the publisher and the rest are destroyed
  // before the folder they use is removed.
  TempDir root;
  if (two_disks) {
    // Acts as two file systems by refusing what a real system would refuse. A rename from
    // root/game/Interface/AddOns to somewhere in root/data fails with cross_device_link, so the
    // program has to copy instead; a rename within either side goes through.
    services.files.rename = [game = root.path() / "game"](const fs::path& from, const fs::path& to) {
      // True when exactly one of the two paths is under the game folder. It compares text, which
      // is enough here because the data folder beside it does not begin with "game".
      if (from.native().starts_with(game.native()) != to.native().starts_with(game.native()))
        return std::make_error_code(std::errc::cross_device_link);
      return system_rename(from, to);
    };
  }
  {
    // Taken as a copy, because stories() returns a temporary list and a reference into it would
    // dangle after this line.
    const Story story = stories()[index];
    SCOPED_TRACE(story.name);
    AppState state;
    set_up_test_state(state, root.path() / "data", {.http = true});
    // Only the game folder is made here. Interface/AddOns is left for the first install to create.
    fs::create_directories(root.path() / "game");
    // Has to be the same path the two-disk rename tests for, or no move would ever count as
    // crossing.
    state.settings.game_dir = (root.path() / "game").string();
    const fs::path addons_dir = root.path() / "game/Interface/AddOns";
    // From here on the name hides the helper function catalog(), which is used only to build the
    // stories.
    CatalogState catalog{addon_installed_state()};
    AddonsState addons{services};
    Publisher publisher;
    // What the maker's catalog lists at this point of the story. It is kept apart from the
    // releases so that either can change without the other.
    std::map<std::string, CatalogMod> mods;
    // The newest published release of each mod. A later Catalog step does not clear it: a mod
    // listed again with new folders still offers the old release until the next Publish.
    std::map<std::string, std::shared_ptr<const Latest>> chosen;
    // Rebuilds the whole list from the two maps, as a fresh load would, so a changed mod never
    // leaves its old entry behind. Runs after each Catalog and Publish step, under the lock that
    // guards the entries.
    const auto load_catalog = [&] {
      std::lock_guard lock(catalog.entries_mutex);
      catalog.entries.clear();
      // A mod that is listed but not yet published gets a null release here, since looking up a
      // missing id adds an empty pointer.
      for (const auto& [id, mod] : mods) catalog.entries.push_back(CatalogEntry{mod, chosen[id]});
    };
    std::string mine;  // the player's newest bytes
    // Numbers the saves so that no two have the same bytes; a copy of an older save then cannot
    // pass for the newest.
    int saves = 0;

    for (size_t i = 0; i < story.steps.size(); ++i) {
      const Step& step = story.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const json id = {{"id", step.id}};
      // A starting value only; every kind that reaches the checks below the switch assigns its own
      // reply.
      Result<ordered_json> reply = ordered_json(nullptr);
      // A `continue` in these cases goes on to the next step of the story and skips the checks
      // after the switch; a `break` leads into them.
      switch (step.kind) {
        case Step::Catalog:
          if (!step.mod) FAIL() << "a catalog step lists its mod";
          // Replaces an earlier listing of the same id, as when n2 follows n1.
          mods.insert_or_assign(step.id, *step.mod);
          // Set on the map's copy, since the step itself is const and was written before the
          // server had an address.
          mods.at(step.id).latest = publisher.url("/" + step.id + ".json");
          load_catalog();
          continue;
        case Step::Publish: {
          const auto& releases = story.releases.at(step.id);
          // Found by version, not by position, so a story may publish its releases in whatever
          // order it needs.
          const auto release = std::find_if(releases.begin(), releases.end(),
                                            [&](const Release& r) { return r.version == *step.version; });
          // Needs the mod to be listed already: `at` throws for an id no Catalog step has added.
          chosen[step.id] = std::make_shared<const Latest>(publisher.publish(mods.at(step.id), *release));
          load_catalog();
          continue;
        }
        case Step::Edit:
          // The first save in a story gives "mine 1: " and the story's name, the second "mine 2: "
          // and the name. From then on only the newer bytes are looked for.
          mine = "mine " + std::to_string(++saves) + ": " + story.name;
          save_players_file(addons_dir / step.path, mine);
          continue;
        case Step::Offers: {
          // Stands out from "", which is what a card with nothing to go back to gives, so a mod
          // missing from the cards cannot pass for one without an offer.
          std::string offer = "(no row)";
          for (const CatalogRow& row : card_rows(state, catalog))
            if (row.id == step.id) offer = offer_of(row);
          EXPECT_EQ(offer, step.path) << step.id << "'s card";
          continue;
        }
        case Step::Install: reply = install_mod_command(state, catalog, addons, id); break;
        case Step::Rollback: reply = rollback_mod_command(state, catalog, addons, id); break;
        case Step::Uninstall: reply = uninstall_mod_command(state, catalog, addons, id); break;
        case Step::PartOff:
        case Step::PartOn:
          // One command serves both directions; only the "on" value tells them apart.
          reply = set_optional_command(state, catalog, addons,
                                       json{{"id", step.id}, {"folder", step.path}, {"on", step.kind == Step::PartOn}});
          break;
      }
      // Stops the test here on an error, as the lines below read the reply's value.
      ASSERT_TRUE(reply.ok()) << reply.error();
      // A null reply has no note to compare; the branches below decide whether null was the right
      // answer.
      if (reply->is_object()) {
        EXPECT_EQ((*reply)["note"], step.note ? json(*step.note) : json(nullptr));
      }
      // The kind of reply follows from the step: with a version it must be an object that names
      // it, an uninstall must name no new version, and a switch of a part that installs nothing
      // must answer null.
      if (step.version) {
        ASSERT_TRUE(reply->is_object()) << reply->dump();
        EXPECT_EQ((*reply)["outcome"]["new_version"], *step.version);
      } else if (step.kind == Step::Uninstall) {
        EXPECT_EQ((*reply)["outcome"]["new_version"], nullptr);
      } else {
        EXPECT_EQ(*reply, nullptr);
      }
      // Read from the marker files on disk, so a reply that claims a release AddOns does not hold
      // is caught at the step where it happens.
      EXPECT_EQ(addons_now(addons_dir), step.addons);
      // None of them is offered for cleaning up as a leftover: each is a mod's own.
      auto leftovers = find_leftovers_command(state, catalog, json::object());
      ASSERT_TRUE(leftovers.ok()) << leftovers.error();
      EXPECT_EQ(*leftovers, ordered_json::array());
    }

    // Searches three places for files with the newest bytes. The label before each root becomes
    // the start of the answer, so a file in the data folder reads "keep/kelvorso/..." and one in
    // AddOns reads "AddOns/KelvorsShared/Mine.lua", the form `found` is written in.
    const std::vector<std::string> holding =
        places_holding(mine, {{"AddOns/", addons_dir}, {"", state.data_dir}, {"game/", root.path() / "game"}});
    // Gathered only for the failure message, to show where the file went instead.
    std::string places;
    for (const std::string& place : holding) places += " " + place;
    // Further copies elsewhere, such as in a backup, are allowed; the expected place just has to
    // be among them.
    EXPECT_NE(std::find(holding.begin(), holding.end(), story.found), holding.end())
        << "the player's file is at:" << places;
  }
}

// The test framework accepts only letters, digits and underscores in a test's name and needs each
// to be unique, so other characters are replaced and the two-disk run gets a suffix. "restore
// after both were uninstalled" becomes restore_after_both_were_uninstalled, and with _two_disks
// added for the second run.
std::string story_name(const ::testing::TestParamInfo<StoryCase>& info) {
  std::string name;
  // Copied out first: looping straight over the name inside the temporary list would read it after
  // the list is gone.
  const std::string told = stories()[std::get<0>(info.param)].name;
  // The cast matters because isalnum is undefined for a negative char.
  for (char c : told) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + (std::get<1>(info.param) ? "_two_disks" : "");
}

// Pairs every index with false and true, so each story runs once with renames that work everywhere
// and once across two file systems. The range follows the list's size, and a new story needs no
// change here.
INSTANTIATE_TEST_SUITE_P(KeepFiles, PlayerStory,
                         ::testing::Combine(::testing::Range<size_t>(0, stories().size()), ::testing::Bool()),
                         story_name);

}  // namespace player_stories
}  // namespace
}  // namespace km
