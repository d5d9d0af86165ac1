// What the catalog's tests build: release documents, catalog entries, checked results, a state
// whose catalog comes from a fake server, and a state with a game folder whose AddOns and backups
// a test fills. The rows read AddOns and the backups through the catalog state's installed state:
// the catalog's own tests give one that must never be asked (they use no game folder), the add-on
// tests give the add-on code's real one (tests/addons/catalog_rows_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
#include "catalog/installed_state.h"
#include "core/app_state.h"
#include "core/files.h"
#include "core/plain_name.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/test_app_state.h"
#include "support/test_mod_id.h"

namespace km::testing {

inline const std::string kSha(64, 'a');

// Replaces a result's chosen release with a changed copy: a chosen release is never changed in place.
inline void change_release(CheckedMod& checked, const std::function<void(Latest&)>& change) {
  Latest release = *checked.release();
  change(release);
  checked.latest = std::make_shared<const Latest>(std::move(release));
}

inline std::string release_doc(const std::string& version, const std::string& extra = "") {
  return "{\"version\":\"" + version + "\",\"url\":\"https://x.test/" + version + ".zip\",\"sha256\":\"" + kSha + "\"" +
         extra + "}";
}

inline std::string mod_json(const std::string& id, const std::string& latest, const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"name\":\"" + id + " name\",\"latest\":\"" + latest + "\",\"folders\":[\"" +
         (is_plain_name(id) ? id : std::string("X")) + "\"]" + extra + "}";
}

// The installed state of rows built without a game folder: asking it is a fault.
class InstalledStateNotRead final : public InstalledState {
 public:
  std::filesystem::path backups_folder(const std::filesystem::path& data_dir) const override {
    ADD_FAILURE() << "the rows looked for backups without a game folder";
    return data_dir / "backups";
  }
  std::optional<std::string> installed_version(const std::filesystem::path&, const CatalogMod& mod) const override {
    ADD_FAILURE() << "the rows read " << mod.id.str() << "'s installed version without a game folder";
    return std::nullopt;
  }
  std::optional<InstalledBackup> backup(const std::filesystem::path&, const ModId& mod_id) const override {
    ADD_FAILURE() << "the rows read " << mod_id.str() << "'s backup without a game folder";
    return std::nullopt;
  }
};

inline std::shared_ptr<const InstalledState> installed_state_not_read() {
  return std::make_shared<const InstalledStateNotRead>();
}

// A state whose catalog address is a fake server's.
class CatalogLoadFixture : public ::testing::Test {
 protected:
  explicit CatalogLoadFixture(std::shared_ptr<const InstalledState> installed = installed_state_not_read())
      : no_env_("KELVORS_MODS_CATALOG", std::nullopt), catalog_(std::move(installed)) {
    set_up_test_state(state_, dir_.path() / "data", {.http = true});
    std::filesystem::create_directories(state_.data_dir);
    state_.settings.catalog_url = server_.url("/catalog.json");
  }

  void serve_catalog(const std::vector<std::string>& mods, const std::string& extra = "") {
    std::string body = "{\"mods\":[";
    for (size_t i = 0; i < mods.size(); ++i) body += (i ? "," : "") + mods[i];
    server_.serve("/catalog.json", body + "]" + extra + "}");
  }

  void set_beta(bool on) {
    std::lock_guard lock(state_.settings_mutex);
    state_.settings.beta = on;
  }

  TempDir dir_;
  ScopedEnv no_env_;
  FakeServer server_;
  AppState state_;
  CatalogState catalog_;
};

// A state with a game folder (used or not), its AddOns folder and its data folder.
class CatalogRowsFixture : public ::testing::Test {
 protected:
  explicit CatalogRowsFixture(std::shared_ptr<const InstalledState> installed = installed_state_not_read())
      : catalog_(std::move(installed)) {
    set_up_test_state(state_, dir_.path() / "data");
    game_dir_ = dir_.path() / "game";
    std::filesystem::create_directories(addons());
    std::filesystem::create_directories(state_.data_dir);
  }
  std::filesystem::path addons() const { return game_dir_ / "Interface" / "AddOns"; }
  void use_game_folder(bool on) {
    std::lock_guard lock(state_.settings_mutex);
    state_.settings.game_dir = on ? std::optional<std::string>(game_dir_.string()) : std::nullopt;
  }
  void install(const std::string& folder, const std::string& version) {
    std::filesystem::create_directories(addons() / folder);
    ASSERT_TRUE(write_file(addons() / folder / (folder + ".toc"), "## Title: x\n## Version: " + version + "\n").ok());
  }
  void backup(const std::string& id, const std::string& version, bool uninstalled) {
    // A backup holds the folders its record names.
    std::filesystem::create_directories(state_.data_dir / "backups" / id / id);
    ASSERT_TRUE(write_file(state_.data_dir / "backups" / id / "meta.json",
                           "{\"version\":\"" + version + "\",\"folders\":[\"" + id +
                               "\"],\"uninstalled\":" + (uninstalled ? "true" : "false") + "}")
                    .ok());
  }
  static CheckedMod result(const std::string& id, const std::optional<std::string>& version,
                           std::optional<std::string> stable_v, std::optional<std::string> beta_v,
                           Channel channel = Channel::Stable) {
    CatalogMod mod{.id = test_mod_id(id)};
    mod.name = id;
    mod.latest = "https://x/" + id + ".json";
    mod.folders = {id};
    if (!version) return CheckedMod{std::string("fetch failed"), std::nullopt, mod, stable_v, beta_v};
    Latest release;
    release.version = *version;
    release.url = "https://x/a.zip";
    release.sha256 = kSha;
    return CheckedMod{std::make_shared<const Latest>(release), channel, mod, stable_v, beta_v};
  }

  TempDir dir_;
  std::filesystem::path game_dir_;
  AppState state_;
  CatalogState catalog_;
};

}  // namespace km::testing
