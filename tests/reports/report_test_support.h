// The states the report tests share: core's in a temporary folder whose bug service address is a
// fake service's, the catalog's and the reports' own, with the environment switches of the reports
// cleared.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/catalog_state.h"
#include "catalog/installed_state.h"
#include "catalog/records.h"
#include "core/app_state.h"
#include "game/game_running.h"
#include "reports/reports_state.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"
#include "support/test_files.h"
#include "support/test_mod_id.h"

namespace km::testing {

// An address where nothing listens: the connection is refused at once.
inline constexpr std::string_view kNobodyListens = "http://127.0.0.1:9/api/bug";

// AddOns as the add-on code reads it, which the application puts in the catalog's state: the version
// a test installed in each mod's main folder (its `toc`, else its first folder).
class InstalledVersionsForReports final : public InstalledState {
 public:
  std::filesystem::path backups_folder(const std::filesystem::path& data_dir) const override {
    return data_dir / "backups";
  }
  std::optional<std::string> installed_version(const std::filesystem::path& addons_dir,
                                               const CatalogMod& mod) const override {
    const std::optional<std::string> main = mod.toc               ? mod.toc
                                            : mod.folders.empty() ? std::nullopt
                                                                  : std::optional(mod.folders[0]);
    if (!main) return std::nullopt;
    const auto found = versions.find(addons_dir / *main);
    if (found == versions.end()) return std::nullopt;
    return found->second;
  }
  std::optional<InstalledBackup> backup(const std::filesystem::path&, const ModId&) const override {
    return std::nullopt;
  }

  // Writes the folder's TOC file, which declares `version`, and records it.
  void install(const std::filesystem::path& addons_dir, const std::string& folder, const std::string& title,
               const std::string& version) {
    write_text(addons_dir / folder / (folder + ".toc"), "## Title: " + title + "\n## Version: " + version + "\n");
    versions[addons_dir / folder] = version;
  }

  std::map<std::filesystem::path, std::string> versions;
};

class ReportTestState {
 public:
  ReportTestState() {
    set_up_test_state(state, tmp.path() / "data", {.http = true});
    state.settings_dir = tmp.path() / "settings";
    game_is(false);
  }

  void use_bug_service(const std::string& url) { state.settings.bug_api = url; }
  // The game check's process listing names the game, or only other programs.
  void game_is(bool running) {
    lister.program = "/bin/sh";
    lister.arguments = {"-c", running ? "printf 'bash\nWowClassic\n'" : "printf 'bash\nsystemd\n'"};
  }

  // A game folder with the given mods installed (each mod's first folder holds a TOC file that
  // declares `version`); answers the flavor folder.
  std::filesystem::path make_game_folder() {
    const auto flavor = tmp.path() / "game" / "_classic_";
    std::filesystem::create_directories(flavor / "Interface" / "AddOns");
    state.settings.game_dir = flavor.string();
    return flavor;
  }
  void install(const CatalogMod& mod, const std::string& version) {
    const auto addons = std::filesystem::path(*state.settings.game_dir) / "Interface" / "AddOns";
    installed->install(addons, mod.toc ? *mod.toc : mod.folders.at(0), mod.name, version);
  }
  void add_to_catalog(const CatalogMod& mod) { catalog.entries.push_back(CatalogEntry{mod, std::nullopt}); }

  TempDir tmp;
  AppState state;
  std::shared_ptr<InstalledVersionsForReports> installed = std::make_shared<InstalledVersionsForReports>();
  CatalogState catalog{installed};
  ReportsState reports;
  ProcessLister lister;

 private:
  ScopedEnv bug_api_env_{"KELVORS_MODS_BUG_API", std::nullopt};
  ScopedEnv test_reports_env_{"KELVORS_MODS_TEST_REPORTS", std::nullopt};
};

inline CatalogMod catalog_mod(const std::string& id, const std::string& name) {
  CatalogMod mod{.id = test_mod_id(id)};
  mod.name = name;
  mod.folders = {name};
  mod.latest = "https://mods.test/" + id + ".json";
  return mod;
}

}  // namespace km::testing
