#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "catalog/catalog.h"
#include "catalog/catalog_cache.h"
#include "catalog/catalog_cache_text.h"
#include "catalog/catalog_rows.h"
#include "catalog/fake_server.h"
#include "catalog/formats.h"
#include "catalog/record_tree_writers.h"
#include "core/app_state.h"
#include "core/files.h"
#include "core/http.h"
#include "support/temp_dir.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::FakeServer;
using km::testing::ScopedEnv;
using km::testing::TempDir;

const std::string kSha(64, 'a');

// Replaces a result's chosen release with a changed copy: a chosen release is never changed in place.
void change_release(CheckedMod& checked, const std::function<void(Latest&)>& change) {
  Latest release = *checked.release();
  change(release);
  checked.latest = std::make_shared<const Latest>(std::move(release));
}

std::string release_doc(const std::string& version, const std::string& extra = "") {
  return "{\"version\":\"" + version + "\",\"url\":\"https://x.test/" + version + ".zip\",\"sha256\":\"" + kSha +
         "\"" + extra + "}";
}

std::string mod_json(const std::string& id, const std::string& latest, const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"name\":\"" + id + " name\",\"latest\":\"" + latest + "\",\"folders\":[\"" +
         (is_plain_name(id) ? id : std::string("X")) + "\"]" + extra + "}";
}

class CatalogLoad : public ::testing::Test {
 protected:
  CatalogLoad() : no_env_("KELVORS_MODS_CATALOG", std::nullopt) {
    state_.data_dir = dir_.path() / "data";
    state_.settings_dir = state_.data_dir;
    fs::create_directories(state_.data_dir);
    auto client = make_http_client();
    state_.http = *client;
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
};

TEST_F(CatalogLoad, RowsSkippedTextsAndReleaseErrorsFromTheServer) {
  server_.serve("/good.json", release_doc("1.0.0", ",\"beta\":" + release_doc("1.1.0-beta.1")));
  server_.serve("/good-beta.json", release_doc("1.2.0-beta.1"));
  serve_catalog({mod_json("good", server_.url("/good.json"), ",\"latest_beta\":\"" + server_.url("/good-beta.json") + "\""),
                 mod_json("gone", server_.url("/gone.json")),
                 mod_json("bad.id", server_.url("/good.json")),
                 mod_json("plain", "http://mods.example.com/latest.json")},
                ",\"coming_soon\":{\"title\":\"Soon\",\"icon\":\"http://i.test/x.png\"}");

  auto reply = load_catalog(state_);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->skipped, (std::vector<std::string>{"mod id bad.id is not a plain name"}));
  ASSERT_EQ(reply->mods.size(), 3u);

  const CatalogRow& good = reply->mods[0];
  ASSERT_TRUE(good.latest);
  EXPECT_EQ(good.latest->version, "1.0.0");
  EXPECT_EQ(good.channel, Channel::Stable);
  EXPECT_FALSE(good.latest_error);
  EXPECT_FALSE(good.beta_on);
  const CatalogRow& gone = reply->mods[1];
  EXPECT_FALSE(gone.latest);
  EXPECT_EQ(gone.latest_error, server_.url("/gone.json") + ": HTTP 404 Not Found");
  EXPECT_EQ(reply->mods[2].latest_error, "http://mods.example.com/latest.json: not an https address");
  EXPECT_FALSE(reply->coming_soon);  // an icon over plain http is not shown
  EXPECT_FALSE(reply->offline);
  EXPECT_FALSE(reply->cached_at);

  // With Beta off the separate beta document is never asked for.
  EXPECT_EQ(server_.count("/good-beta.json"), 0u);
  EXPECT_EQ(server_.count("/gone.json"), 1u);
  {
    std::lock_guard lock(state_.last_catalog_fetch_mutex);
    ASSERT_TRUE(state_.last_catalog_fetch);
    EXPECT_FALSE(state_.last_catalog_fetch->error);
  }
  auto found = find_catalog_mod(state_, "gone");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->latest);
  auto skipped = find_catalog_mod(state_, "bad.id");
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error(), "bad.id is not in the catalog");
  EXPECT_EQ(clone_catalog_entries(state_).size(), 3u);

  // With Beta on the separate beta replaces the embedded one and wins on version.
  set_beta(true);
  auto beta = load_catalog(state_);
  ASSERT_TRUE(beta.ok()) << beta.error();
  EXPECT_EQ(server_.count("/good-beta.json"), 1u);
  EXPECT_EQ(beta->mods[0].latest->version, "1.2.0-beta.1");
  EXPECT_EQ(beta->mods[0].channel, Channel::Beta);
  EXPECT_TRUE(beta->mods[0].beta_on);
}

TEST_F(CatalogLoad, OfflineAnswerComesFromTheCache) {
  server_.serve("/a.json", release_doc("2.0.0"));
  serve_catalog({mod_json("a", server_.url("/a.json")), mod_json("b", server_.url("/b.json"))},
                ",\"coming_soon\":{\"title\":\"Soon\",\"icon\":\"https://i.test/x.png\"}");
  auto online = load_catalog(state_);
  ASSERT_TRUE(online.ok()) << online.error();
  auto cache = read_catalog_cache(state_.data_dir);
  ASSERT_TRUE(cache);

  const std::string catalog_url = server_.url("/catalog.json");
  server_.stop();
  {
    std::lock_guard lock(state_.catalog_mutex);
    state_.catalog.clear();
  }
  auto offline = load_catalog(state_);
  ASSERT_TRUE(offline.ok()) << offline.error();
  const std::string failure = catalog_url + ": error sending request: connection refused";
  EXPECT_EQ(offline->offline, failure);
  EXPECT_EQ(offline->cached_at, cache->at);
  EXPECT_TRUE(offline->skipped.empty());
  ASSERT_EQ(offline->mods.size(), 2u);
  ASSERT_TRUE(offline->mods[0].latest && online->mods[0].latest);
  EXPECT_EQ(*offline->mods[0].latest, *online->mods[0].latest);
  EXPECT_EQ(offline->mods[1].latest_error, server_.url("/b.json") + ": HTTP 404 Not Found");
  EXPECT_EQ(offline->coming_soon, online->coming_soon);
  EXPECT_TRUE(find_catalog_mod(state_, "b").ok());
  std::lock_guard lock(state_.last_catalog_fetch_mutex);
  EXPECT_EQ(state_.last_catalog_fetch->error, failure);
}

// The page's command writes each row into its text as the row is built, never holding them all:
// its text is the reply load_catalog gives, written out, online and offline, and a failure is the
// same failure.
TEST_F(CatalogLoad, TheCommandsTextIsTheLoadsReplyWrittenOut) {
  const fs::path game = dir_.path() / "game";
  fs::create_directories(game / "Interface" / "AddOns" / "a");
  fs::create_directories(game / "Interface" / "AddOns" / "a_Options");
  ASSERT_TRUE(write_file(game / "Interface" / "AddOns" / "a" / "a.toc", "## Version: 1.0.0\n").ok());
  fs::create_directories(state_.data_dir / "backups" / "b" / "b");
  ASSERT_TRUE(write_file(state_.data_dir / "backups" / "b" / "meta.json",
                         R"({"version":"0.9.0","folders":["b"],"uninstalled":true})")
                  .ok());
  {
    std::lock_guard lock(state_.settings_mutex);
    state_.settings.game_dir = game.string();
    state_.settings.optional_off["a"] = {"a_Extra"};
  }
  const std::string parts = R"(,"optional":[{"folder":"a_Options","name":"Options"},{"folder":"a_Extra","name":""}])";
  server_.serve("/a.json", release_doc("1.2.0", parts));
  server_.serve("/b.json", release_doc("2.0.0-beta.1"));
  serve_catalog({mod_json("a", server_.url("/a.json")), mod_json("b", server_.url("/b.json")),
                 mod_json("bad.id", server_.url("/a.json")), mod_json("gone", server_.url("/gone.json"))},
                R"(,"coming_soon":{"title":"Soon","icon":"https://i.test/x.png","text":"caf\u00e9 \"x\""})");

  const auto command_text = [this]() -> Result<std::string> {
    KM_ASSIGN(CommandValue value, load_catalog_command(state_, json::object()));
    return std::get<JsonText>(std::move(value)).text;
  };
  auto online_text = command_text();
  ASSERT_TRUE(online_text.ok()) << online_text.error();
  auto online = load_catalog(state_);
  ASSERT_TRUE(online.ok()) << online.error();
  EXPECT_EQ(*online_text, catalog_reply_to_text(*online));
  ASSERT_EQ(online->mods.size(), 3u);
  EXPECT_EQ(online->mods[0].installed_version, "1.0.0");
  EXPECT_TRUE(online->mods[0].update_available);
  EXPECT_EQ(online->mods[0].optional, (std::vector<OptionalPartRow>{{"a_Options", "Options", true, true},
                                                                     {"a_Extra", "a_Extra", false, false}}));
  EXPECT_EQ(online->mods[1].backup_version, "0.9.0");
  EXPECT_TRUE(online->mods[1].backup_is_uninstall);
  EXPECT_EQ(online->skipped.size(), 1u);
  EXPECT_TRUE(online->coming_soon);

  server_.stop();
  auto offline_text = command_text();
  ASSERT_TRUE(offline_text.ok()) << offline_text.error();
  auto offline = load_catalog(state_);
  ASSERT_TRUE(offline.ok()) << offline.error();
  ASSERT_TRUE(offline->offline);
  EXPECT_EQ(*offline_text, catalog_reply_to_text(*offline));

  ASSERT_TRUE(write_file(state_.data_dir / "catalog-cache.json", "{}").ok());
  auto failed = command_text();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), load_catalog(state_).error());
}

TEST_F(CatalogLoad, NoCacheFailsAndKeepsTheLoadedCatalog) {
  const std::string catalog_url = server_.url("/catalog.json");
  server_.stop();
  CatalogMod kept;
  kept.id = "kept";
  state_.catalog.push_back(CatalogEntry{kept, std::nullopt});

  auto reply = load_catalog(state_);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Could not reach the mod catalog. " + catalog_url + ": error sending request: connection refused");
  EXPECT_TRUE(find_catalog_mod(state_, "kept").ok());

  // A damaged cache counts as none.
  ASSERT_TRUE(write_file(state_.data_dir / "catalog-cache.json", "{\"at\":1}").ok());
  auto damaged = load_catalog(state_);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), reply.error());
}

TEST_F(CatalogLoad, ACatalogThatIsNotUtf8IsADocumentErrorNotANetworkFailure) {
  const std::string catalog_url = server_.url("/catalog.json");
  server_.serve("/catalog.json", "{\"schema\": \"\xff\"}");
  auto reply = load_catalog(state_);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Could not read the mod catalog. " + catalog_url + ": Invalid encoding in string at line 1 column 13");
}

TEST_F(CatalogLoad, ConcurrentLoadsAgainstASlowServerLeaveAReadableCache) {
  server_.serve("/a.json", release_doc("1.0.0"));
  const std::string body = "{\"mods\":[" + mod_json("a", server_.url("/a.json")) + "]}";
  server_.on("/catalog.json", [body](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    res.set_content(body, "application/json");
  });
  std::vector<std::thread> loads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    loads.emplace_back([&] {
      if (load_catalog(state_).ok()) ++answered;
    });
  for (auto& t : loads) t.join();
  EXPECT_EQ(answered.load(), 4);
  auto cache = read_catalog_cache(state_.data_dir);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->rows.size(), 1u);
  for (const auto& entry : fs::directory_iterator(state_.data_dir))
    EXPECT_EQ(entry.path().filename(), "catalog-cache.json");  // no temporary file left behind
}

TEST_F(CatalogLoad, CacheRowsThatFailTheEntryCheckAreDropped) {
  const std::string good = "{\"m\":" + mod_json("good", "https://x/l.json") + ",\"latest\":" + release_doc("1.0") +
                           ",\"channel\":\"stable\"}";
  const std::string escaping = "{\"m\":{\"id\":\"../../escape\",\"name\":\"E\",\"latest\":\"L\",\"folders\":[\"E\"]}}";
  const std::string no_channel = "{\"m\":" + mod_json("nochan", "https://x/l.json") + ",\"latest\":" + release_doc("1.0") +
                                 ",\"error\":null}";
  const std::string plain_zip = "{\"m\":" + mod_json("plainzip", "https://x/l.json") +
                                ",\"latest\":{\"version\":\"1\",\"url\":\"http://x.test/a.zip\",\"sha256\":\"" + kSha +
                                "\"},\"channel\":\"beta\"}";
  ASSERT_TRUE(write_file(state_.data_dir / "catalog-cache.json",
                         "{\"rows\":[" + good + "," + escaping + "," + no_channel + "," + plain_zip + "],\"at\":42,\"x\":1}")
                  .ok());
  server_.stop();
  auto reply = load_catalog(state_);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->cached_at, 42u);
  ASSERT_EQ(reply->mods.size(), 3u);
  EXPECT_EQ(reply->mods[0].id, "good");
  EXPECT_EQ(reply->mods[0].channel, Channel::Stable);
  EXPECT_EQ(reply->mods[1].latest_error, "no release");
  EXPECT_EQ(reply->mods[2].latest_error, "latest.json url is not https");
  EXPECT_FALSE(find_catalog_mod(state_, "../../escape").ok());
}

TEST(CatalogCacheFile, ReaderRules) {
  const std::string row = "{\"m\":" + mod_json("a", "L") + "}";
  struct Case { std::string text; bool readable; };
  const Case cases[] = {
      {"{\"at\":1,\"rows\":[" + row + "]}", true},
      {"[1,[" + row + "],null]", true},
      {"[1,[" + row + "]]", false},
      {"{\"rows\":[]}", false},
      {"{\"at\":1}", false},
      {"{\"at\":1,\"at\":2,\"rows\":[]}", false},
      {"{\"at\":1,\"rows\":[{\"m\":" + mod_json("a", "L") + ",\"channel\":\"nightly\"}]}", false},
      {"{\"at\":1,\"rows\":[[" + mod_json("a", "L") + ",null,null,null,null,null]]}", true},
      {"{\"at\":1,\"rows\":[[" + mod_json("a", "L") + ",null,null,null,null]]}", false},
      {"{\"at\":1,\"rows\":[]} x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_catalog_cache(c.text).ok(), c.readable) << c.text;
  auto bad_channel = parse_catalog_cache("{\"at\":1,\"rows\":[{\"m\":" + mod_json("a", "L") + ",\"channel\":\"nightly\"}]}");
  EXPECT_EQ(bad_channel.error(), "unknown variant `nightly`, expected `stable` or `beta` at line 1 column 96");

  // A million levels, skipped under an unknown key and inside a row's release.
  const std::string open(1000000, '['), close(1000000, ']');
  auto skipped = parse_catalog_cache("{\"x\":" + open + close + ",\"at\":1,\"rows\":[" + row + "]}");
  EXPECT_TRUE(skipped.ok()) << skipped.error();
  const std::string head = "{\"at\":1,\"rows\":[{\"m\":" + mod_json("a", "L") +
                           ",\"latest\":{\"version\":\"1\",\"url\":\"u\",\"sha256\":\"s\",\"interface\":";
  auto deep = parse_catalog_cache(head + open + close + "}}]}");
  ASSERT_FALSE(deep.ok());
  // Cache 1, rows 2, row 3, release 4: the 124th bracket is level 128.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 124));
}

TEST(CatalogCacheFile, MatchesTheGoldenFileForAFixedClock) {
  CatalogMod mod;
  mod.id = "quorral";
  mod.name = "Quorral";
  mod.description = "Keeps \"notes\"";
  mod.latest = "https://mods.test/quorral/latest.json";
  mod.folders = {"Quorral", "Quorral_Extra*"};
  mod.toc = "Quorral";
  mod.keep = {"Quorral/Settings.lua"};
  mod.bugs = BugSource{"Quorral.lua", "QuorralBugs", std::nullopt};
  mod.seed_files = {{"Quorral/z.txt", "z"}, {"Quorral/a.txt", "a\n"}};
  Latest chosen;
  chosen.version = "1.4.0";
  chosen.url = "https://mods.test/quorral/1.4.0.zip";
  chosen.sha256 = kSha;
  chosen.size = 1234;
  chosen.interface = json::parse(R"({"z":[1,2],"a":"b"})");
  chosen.optional = {{"Quorral_Sounds", ""}};
  CheckedMod with_release{std::make_shared<const Latest>(chosen), Channel::Stable, mod, "1.4.0", std::nullopt};
  CatalogMod other = mod;
  other.id = "other";
  other.bugs.reset();
  other.seed_files.clear();
  CheckedMod without{std::string("https://mods.test/other.json: HTTP 404 Not Found"), std::nullopt, other,
                     std::nullopt, std::nullopt};
  const ComingSoon soon{"Next", "https://mods.test/next.png", "new", std::nullopt, "https://mods.test/next"};

  const std::string text = catalog_cache_to_text(1700000000, {with_release, without}, soon);
  auto golden = read_file_bytes(fs::path(KM_SOURCE_DIR) / "tests/catalog/golden/catalog-cache.json");
  ASSERT_TRUE(golden.ok()) << golden.error();
  EXPECT_EQ(text, *golden);

  auto back = parse_catalog_cache(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->at, 1700000000u);
  EXPECT_EQ(back->rows[0].m, mod);
  EXPECT_EQ(back->rows[0].latest, chosen);
  EXPECT_EQ(back->rows[1].error, "https://mods.test/other.json: HTTP 404 Not Found");
  EXPECT_EQ(back->coming_soon, soon);
}

// ---- rows ----

class CatalogRows : public ::testing::Test {
 protected:
  CatalogRows() {
    state_.data_dir = dir_.path() / "data";
    game_dir_ = dir_.path() / "game";
    fs::create_directories(addons());
    fs::create_directories(state_.data_dir);
  }
  fs::path addons() const { return game_dir_ / "Interface" / "AddOns"; }
  void use_game_folder(bool on) {
    std::lock_guard lock(state_.settings_mutex);
    state_.settings.game_dir = on ? std::optional<std::string>(game_dir_.string()) : std::nullopt;
  }
  void install(const std::string& folder, const std::string& version) {
    fs::create_directories(addons() / folder);
    ASSERT_TRUE(write_file(addons() / folder / (folder + ".toc"), "## Title: x\n## Version: " + version + "\n").ok());
  }
  void backup(const std::string& id, const std::string& version, bool uninstalled) {
    // A backup holds the folders its record names.
    fs::create_directories(state_.data_dir / "backups" / id / id);
    ASSERT_TRUE(write_file(state_.data_dir / "backups" / id / "meta.json",
                           "{\"version\":\"" + version + "\",\"folders\":[\"" + id + "\"],\"uninstalled\":" +
                               (uninstalled ? "true" : "false") + "}")
                    .ok());
  }
  static CheckedMod result(const std::string& id, const std::optional<std::string>& version,
                           std::optional<std::string> stable_v, std::optional<std::string> beta_v,
                           Channel channel = Channel::Stable) {
    CatalogMod mod;
    mod.id = id;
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
  fs::path game_dir_;
  AppState state_;
};

TEST_F(CatalogRows, InstalledStateUpdatesAndChannels) {
  use_game_folder(true);
  install("upd", "1.2.0");
  install("newer", "1.3.0");
  install("same", "v1.3.0");
  install("beta", "2.0.0-beta.1");
  install("failed", "1.0");
  backup("upd", "1.1.0", true);

  auto reply = build_catalog_rows(state_,
                                  {result("upd", "1.3.0", "1.3.0", std::nullopt), result("newer", "1.2.0", "1.2.0", std::nullopt),
                                   result("same", "1.3.0", "1.3.0", std::nullopt),
                                   result("beta", "2.0.0-beta.2", "1.9.0", std::nullopt, Channel::Beta),
                                   result("failed", std::nullopt, std::nullopt, std::nullopt),
                                   result("absent", "1.0", "1.0", std::nullopt)},
                                  {"skipped text"}, std::nullopt);
  ASSERT_EQ(reply.mods.size(), 6u);
  struct Expect { std::optional<std::string> installed; bool update; bool newer; std::optional<Channel> channel; };
  const Expect expected[] = {
      {"1.2.0", true, false, Channel::Stable},
      {"1.3.0", false, true, Channel::Beta},
      {"v1.3.0", false, false, Channel::Stable},
      {"2.0.0-beta.1", true, false, Channel::Beta},
      {"1.0", false, false, std::nullopt},
      {std::nullopt, false, false, std::nullopt},
  };
  for (size_t i = 0; i < 6; ++i) {
    const CatalogRow& row = reply.mods[i];
    EXPECT_EQ(row.installed_version, expected[i].installed) << row.id;
    EXPECT_EQ(row.update_available, expected[i].update) << row.id;
    EXPECT_EQ(row.installed_newer, expected[i].newer) << row.id;
    EXPECT_EQ(row.installed_channel, expected[i].channel) << row.id;
  }
  EXPECT_EQ(reply.mods[0].backup_version, "1.1.0");
  EXPECT_TRUE(reply.mods[0].backup_is_uninstall);
  EXPECT_FALSE(reply.mods[1].backup_version);
  EXPECT_EQ(reply.mods[4].latest_error, "fetch failed");
  EXPECT_EQ(reply.skipped, (std::vector<std::string>{"skipped text"}));
  EXPECT_TRUE(find_catalog_mod(state_, "failed").ok());  // every result becomes an entry
}

TEST_F(CatalogRows, InstalledChannelRules) {
  struct Case { std::optional<std::string> installed, stable_v, beta_v; std::optional<Channel> channel; };
  const Case cases[] = {
      {std::nullopt, "1.0", "2.0-b", std::nullopt},
      {"1.2.0", "1.2.0", "1.3.0-beta.1", Channel::Stable},
      {"1.3.0-beta.1", "1.2.0", "1.3.0-beta.1", Channel::Beta},
      {"2.0.0-beta.1", "1.9.0", std::nullopt, Channel::Beta},
      {"1.9.5", "1.9.4", "2.0.0-rc.1", Channel::Beta},
      {"1.9.3", "1.9.4", "2.0.0-rc.1", Channel::Stable},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, "2.0", Channel::Beta},
  };
  for (const Case& c : cases)
    EXPECT_EQ(installed_channel_of(c.installed, c.stable_v, c.beta_v), c.channel) << c.installed.value_or("-");
}

TEST_F(CatalogRows, NoGameFolderLeavesEveryInstalledAndBackupFieldEmpty) {
  install("m", "1.0");
  backup("m", "0.9", true);
  CheckedMod with_parts = result("m", "2.0", "2.0", std::nullopt);
  change_release(with_parts, [](Latest& release) { release.optional = {{"m", "Main"}}; });
  for (bool game_folder : {false, true}) {
    use_game_folder(game_folder);
    auto reply = build_catalog_rows(state_, {with_parts}, {}, std::nullopt);
    const CatalogRow& row = reply.mods[0];
    EXPECT_EQ(row.installed_version.has_value(), game_folder);
    EXPECT_EQ(row.installed_channel.has_value(), game_folder);
    EXPECT_EQ(row.update_available, game_folder);
    EXPECT_FALSE(row.installed_newer);
    EXPECT_EQ(row.backup_version.has_value(), game_folder);
    EXPECT_EQ(row.backup_is_uninstall, game_folder);
    ASSERT_EQ(row.optional.size(), 1u);
    EXPECT_EQ(row.optional[0].present, game_folder);
  }
}

TEST_F(CatalogRows, OptionalPartsNamesSwitchesAndPresence) {
  use_game_folder(true);
  fs::create_directories(addons() / "Sounds");
  {
    std::lock_guard lock(state_.settings_mutex);
    state_.settings.optional_off["m"] = {"Sounds", "NotListed"};
  }
  CheckedMod checked = result("m", "1.0", "1.0", std::nullopt);
  change_release(checked, [](Latest& release) {
    release.optional = {{"Sounds", ""}, {"Voices", "Voice pack"}, {"../Sounds", ""}};
    release.companion = Companion{};
  });
  auto reply = build_catalog_rows(state_, {checked}, {}, std::nullopt);
  const CatalogRow& row = reply.mods[0];
  EXPECT_EQ(row.optional, (std::vector<OptionalPartRow>{{"Sounds", "Sounds", false, true},
                                                       {"Voices", "Voice pack", true, false},
                                                       {"../Sounds", "../Sounds", true, false}}));
  EXPECT_TRUE(row.has_companion);
  EXPECT_EQ(catalog_row_to_json(row)["optional"].dump(),
            R"([["Sounds","Sounds",false,true],["Voices","Voice pack",true,false],["../Sounds","../Sounds",true,false]])");
}

// The rows and then the loaded catalog share each result's release instead of copying it, and the
// catalog takes each result's mod over whole; making the rows changes no result.
TEST_F(CatalogRows, RowsAndTheLoadedCatalogShareTheResultsReleases) {
  CheckedMod checked = result("m", "1.0", "1.0", std::nullopt);
  checked.m.description = std::string(100, 'd');
  change_release(checked, [](Latest& release) { release.changelog = std::string(100, 'c'); });
  std::vector<CheckedMod> results = {checked, result("gone", std::nullopt, std::nullopt, std::nullopt)};

  auto reply = catalog_rows_for(state_, results, {}, std::nullopt);
  EXPECT_EQ(reply.mods[0].description, checked.m.description);
  EXPECT_EQ(reply.mods[0].latest.get(), checked.release());
  EXPECT_FALSE(reply.mods[1].latest);
  EXPECT_EQ(reply.mods[1].latest_error, "fetch failed");
  EXPECT_EQ(results[0].m, checked.m);
  EXPECT_TRUE(clone_catalog_entries(state_).empty());  // not replaced yet

  replace_loaded_catalog(state_, std::move(results));
  const std::vector<CatalogEntry> entries = clone_catalog_entries(state_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].m, checked.m);
  EXPECT_EQ(entries[0].latest.get(), checked.release());
  EXPECT_EQ(entries[1].m.id, "gone");
  EXPECT_FALSE(entries[1].latest);
}

// Links to folders count as folders, anything else does not; the same holds when AddOns and the
// backups folder can be searched but not listed (which only an unprivileged run shows).
TEST_F(CatalogRows, LinksFilesAndFoldersThatCannotBeListed) {
  use_game_folder(true);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "Linked");
  ASSERT_TRUE(write_file(elsewhere / "Linked" / "Linked.toc", "## Version: 3.0\n").ok());
  fs::create_directory_symlink(elsewhere / "Linked", addons() / "Linked");
  ASSERT_TRUE(write_file(addons() / "Filed", "## Version: 1.0\n").ok());
  fs::create_directory_symlink(elsewhere / "gone", addons() / "Dangling");
  install("Plain", "2.0");
  fs::create_directories(addons() / "PartDir");
  fs::create_directory_symlink(elsewhere / "Linked", addons() / "PartLink");
  ASSERT_TRUE(write_file(addons() / "PartFile", "").ok());
  fs::create_directory_symlink(elsewhere / "gone", addons() / "PartGone");
  backup("Plain", "1.5", false);

  std::vector<CheckedMod> results;
  for (const char* id : {"Linked", "Filed", "Dangling", "Plain", "Absent"})
    results.push_back(result(id, "9.0", "9.0", std::nullopt));
  change_release(results[3], [](Latest& release) {
    release.optional = {{"PartDir", ""}, {"PartLink", ""}, {"PartFile", ""}, {"PartGone", ""}, {"partdir", ""}};
  });

  for (const bool listable : {true, false}) {
    const auto mode = listable ? fs::perms::owner_all : fs::perms::owner_exec | fs::perms::owner_write;
    fs::permissions(addons(), mode);
    fs::permissions(state_.data_dir / "backups", mode);
    auto reply = build_catalog_rows(state_, results, {}, std::nullopt);
    fs::permissions(addons(), fs::perms::owner_all);
    fs::permissions(state_.data_dir / "backups", fs::perms::owner_all);
    ASSERT_EQ(reply.mods.size(), 5u);
    const std::optional<std::string> installed[] = {"3.0", std::nullopt, std::nullopt, "2.0", std::nullopt};
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(reply.mods[i].installed_version, installed[i]) << reply.mods[i].id << listable;
    std::vector<bool> present;
    for (const OptionalPartRow& part : reply.mods[3].optional) present.push_back(part.present);
    EXPECT_EQ(present, (std::vector<bool>{true, true, false, false, false})) << listable;
    EXPECT_EQ(reply.mods[3].backup_version, "1.5") << listable;
    EXPECT_FALSE(reply.mods[0].backup_version) << listable;
  }
}

// A long list is read by several threads: every mod's state lands in its own row, at the edges
// of each thread's share too.
TEST_F(CatalogRows, ALongListGetsEachModsOwnInstalledStateAndBackup) {
  use_game_folder(true);
  std::vector<CheckedMod> results;
  for (int i = 0; i < 1001; ++i) results.push_back(result("m" + std::to_string(i), "9.0", "9.0", std::nullopt));
  const std::set<int> installed = {0, 249, 250, 251, 500, 501, 750, 999, 1000};
  const std::set<int> backed_up = {1, 250, 752, 1000};
  for (int i : installed) install("m" + std::to_string(i), "1." + std::to_string(i));
  for (int i : backed_up) backup("m" + std::to_string(i), "0." + std::to_string(i), false);
  auto reply = build_catalog_rows(state_, results, {}, std::nullopt);
  ASSERT_EQ(reply.mods.size(), 1001u);
  for (int i = 0; i < 1001; ++i) {
    const CatalogRow& row = reply.mods[i];
    ASSERT_EQ(row.id, "m" + std::to_string(i));
    EXPECT_EQ(row.installed_version, installed.contains(i) ? std::optional<std::string>("1." + std::to_string(i))
                                                           : std::nullopt) << i;
    EXPECT_EQ(row.backup_version, backed_up.contains(i) ? std::optional<std::string>("0." + std::to_string(i))
                                                        : std::nullopt) << i;
  }
}

TEST_F(CatalogRows, AGameFolderWithoutAddOnsStillShowsTheBackups) {
  use_game_folder(true);
  fs::remove_all(addons());
  backup("m", "0.9", true);
  CheckedMod checked = result("m", "1.0", "1.0", std::nullopt);
  change_release(checked, [](Latest& release) { release.optional = {{"m", ""}}; });
  auto reply = build_catalog_rows(state_, {checked}, {}, std::nullopt);
  EXPECT_FALSE(reply.mods[0].installed_version);
  EXPECT_FALSE(reply.mods[0].optional[0].present);
  EXPECT_EQ(reply.mods[0].backup_version, "0.9");
  EXPECT_TRUE(reply.mods[0].backup_is_uninstall);
}

TEST_F(CatalogRows, ReplyKeysInDeclaredOrder) {
  auto reply = build_catalog_rows(state_, {result("m", std::nullopt, std::nullopt, std::nullopt)}, {}, std::nullopt);
  reply.offline = "down";
  reply.cached_at = 7;
  EXPECT_EQ(catalog_reply_to_json(reply).dump(),
            R"({"mods":[{"id":"m","name":"m","description":"","icon":null,"homepage":null,"folders":["m"],)"
            R"("installed_version":null,"latest":null,"latest_error":"fetch failed","update_available":false,)"
            R"("channel":null,"beta_on":false,"installed_newer":false,"installed_channel":null,"optional":[],)"
            R"("backup_version":null,"backup_is_uninstall":false,"has_companion":false}],"skipped":[],)"
            R"("coming_soon":null,"offline":"down","cached_at":7})");
}

TEST(ResolveCatalogUrl, EnvironmentThenSettingThenBuiltIn) {
  AppState state;
  {
    ScopedEnv env("KELVORS_MODS_CATALOG", std::string(""));
    EXPECT_EQ(resolve_catalog_url(state), "https://mods.kelvorsmods.com/catalog.json");
    state.settings.catalog_url = "";
    EXPECT_EQ(resolve_catalog_url(state), "https://mods.kelvorsmods.com/catalog.json");
    state.settings.catalog_url = " ";
    EXPECT_EQ(resolve_catalog_url(state), " ");
  }
  ScopedEnv env("KELVORS_MODS_CATALOG", std::string("http://127.0.0.1:1/c.json"));
  EXPECT_EQ(resolve_catalog_url(state), "http://127.0.0.1:1/c.json");
}

}  // namespace
}  // namespace km
