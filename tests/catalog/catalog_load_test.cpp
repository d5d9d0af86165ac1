/*
 * Checks how the mod catalog is loaded from a fake http server, saved to a cache file in the data
 * directory, and turned into reply rows. The load tests put documents on server_ first, then call
 * load_catalog, which returns a reply and also updates the entries and the last fetch result in
 * catalog_. Stopping the server sends a later load to the cache, so what an earlier load or the
 * test itself wrote there decides the outcome. The other tests take the steps singly: reading and
 * writing cache text, building rows, replacing the loaded entries, and choosing the catalog
 * address.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "catalog/catalog.h"
#include "catalog/catalog_cache.h"
#include "catalog/catalog_cache_text.h"
#include "catalog/catalog_documents.h"
#include "catalog/catalog_fixtures.h"
#include "catalog/catalog_rows.h"
#include "catalog/catalog_url.h"
#include "catalog/record_tree_writers.h"
#include "core/app_state.h"
#include "core/files.h"
#include "core/http.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::change_release;
using km::testing::FakeServer;
using km::testing::kSha;
using km::testing::mod_json;
using km::testing::release_doc;
using km::testing::ScopedEnv;
using km::testing::TempDir;

using CatalogLoad = km::testing::CatalogLoadFixture;

TEST_F(CatalogLoad, RowsSkippedTextsAndReleaseErrorsFromTheServer) {
  // The stable document carries a beta of its own, 1.1.0-beta.1, while the separate beta document
  // holds 1.2.0-beta.1. The differing versions show which of the two a load picked.
  server_.serve("/good.json", release_doc("1.0.0", ",\"beta\":" + release_doc("1.1.0-beta.1")));
  server_.serve("/good-beta.json", release_doc("1.2.0-beta.1"));
  // Each entry meets a different end: a release, a 404 because /gone.json has no handler, an id
  // that is refused, and an address that is refused.
  serve_catalog(
      {mod_json("good", server_.url("/good.json"), ",\"latest_beta\":\"" + server_.url("/good-beta.json") + "\""),
       mod_json("gone", server_.url("/gone.json")), mod_json("bad.id", server_.url("/good.json")),
       mod_json("plain", "http://mods.example.com/latest.json")},
      ",\"coming_soon\":{\"title\":\"Soon\",\"icon\":\"http://i.test/x.png\"}");

  auto reply = load_catalog(state_, catalog_);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->skipped, (std::vector<std::string>{"mod id bad.id is not a plain name"}));
  // Four entries went in and only the bad id is left out, so "plain" moves up to index 2. A mod
  // whose release can't be fetched still gets a row, with the reason in latest_error.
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
    // The block releases the lock before the second load_catalog below, which records a fetch
    // result of its own.
    std::lock_guard lock(catalog_.last_fetch_mutex);
    ASSERT_TRUE(catalog_.last_fetch);
    EXPECT_FALSE(catalog_.last_fetch->error);
  }
  // The loaded catalog follows the rows: a mod without a release can still be found, while a
  // skipped one is reported as not in the catalog.
  auto found = find_catalog_mod(catalog_, "gone");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->latest);
  auto skipped = find_catalog_mod(catalog_, "bad.id");
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error(), "bad.id is not in the catalog");
  EXPECT_EQ(clone_catalog_entries(catalog_).size(), 3u);

  // With Beta on the separate beta replaces the embedded one and wins on version.
  set_beta(true);
  auto beta = load_catalog(state_, catalog_);
  ASSERT_TRUE(beta.ok()) << beta.error();
  // The count covers both loads. It was 0 after the first, so this one request belongs to the load
  // with Beta on.
  EXPECT_EQ(server_.count("/good-beta.json"), 1u);
  // The candidates are stable 1.0.0, embedded 1.1.0-beta.1 and separate 1.2.0-beta.1; the last is
  // the highest and sets the row's channel too.
  EXPECT_EQ(beta->mods[0].latest->version, "1.2.0-beta.1");
  EXPECT_EQ(beta->mods[0].channel, Channel::Beta);
  EXPECT_TRUE(beta->mods[0].beta_on);
}

TEST_F(CatalogLoad, OfflineAnswerComesFromTheCache) {
  server_.serve("/a.json", release_doc("2.0.0"));
  // /b.json is not served, so the online load caches one row with a release and one with an error.
  serve_catalog({mod_json("a", server_.url("/a.json")), mod_json("b", server_.url("/b.json"))},
                ",\"coming_soon\":{\"title\":\"Soon\",\"icon\":\"https://i.test/x.png\"}");
  auto online = load_catalog(state_, catalog_);
  ASSERT_TRUE(online.ok()) << online.error();
  // Read before the server stops, so that the time stored by the online load can be compared with
  // cached_at in the offline reply.
  auto cache = read_catalog_cache(state_.data_dir);
  ASSERT_TRUE(cache);

  const std::string catalog_url = server_.url("/catalog.json");
  server_.stop();
  {
    // Emptying the entries makes the later lookup of "b" meaningful: it can succeed only if the
    // offline load fills the catalog again from the cache.
    std::lock_guard lock(catalog_.entries_mutex);
    catalog_.entries.clear();
  }
  auto offline = load_catalog(state_, catalog_);
  ASSERT_TRUE(offline.ok()) << offline.error();
  const std::string failure = catalog_url + ": error sending request: connection refused";
  // The load succeeds as a whole, and the network failure is passed along in offline instead of as
  // an error.
  EXPECT_EQ(offline->offline, failure);
  EXPECT_EQ(offline->cached_at, cache->at);
  EXPECT_TRUE(offline->skipped.empty());
  ASSERT_EQ(offline->mods.size(), 2u);
  ASSERT_TRUE(offline->mods[0].latest && online->mods[0].latest);
  // Compares the releases by value, because the offline one was read back from the file and is a
  // different object.
  EXPECT_EQ(*offline->mods[0].latest, *online->mods[0].latest);
  // A 404 here proves the error text came from the cache. The server is stopped, so asking it
  // again would give a refused connection.
  EXPECT_EQ(offline->mods[1].latest_error, server_.url("/b.json") + ": HTTP 404 Not Found");
  EXPECT_EQ(offline->coming_soon, online->coming_soon);
  EXPECT_TRUE(find_catalog_mod(catalog_, "b").ok());
  std::lock_guard lock(catalog_.last_fetch_mutex);
  // last_fetch describes the network attempt, not the answer: it holds the failure even though
  // load_catalog returned a usable reply.
  EXPECT_EQ(catalog_.last_fetch->error, failure);
}

TEST_F(CatalogLoad, NoCacheFailsAndKeepsTheLoadedCatalog) {
  const std::string catalog_url = server_.url("/catalog.json");
  server_.stop();
  CatalogMod kept{.id = test_mod_id("kept")};
  // Puts an entry in place directly, to show that a failed load leaves the loaded entries alone
  // instead of clearing them.
  catalog_.entries.push_back(CatalogEntry{kept, std::nullopt});

  auto reply = load_catalog(state_, catalog_);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "Could not reach the mod catalog. " + catalog_url + ": error sending request: connection refused");
  EXPECT_TRUE(find_catalog_mod(catalog_, "kept").ok());

  // A damaged cache counts as none.
  ASSERT_TRUE(write_file(state_.data_dir / "catalog-cache.json", "{\"at\":1}").ok());
  // The file just written has "at" but no "rows", which the reader rejects, so the error is the
  // same as with no file at all.
  auto damaged = load_catalog(state_, catalog_);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), reply.error());
}

TEST_F(CatalogLoad, ACatalogThatIsNotUtf8IsADocumentErrorNotANetworkFailure) {
  const std::string catalog_url = server_.url("/catalog.json");
  // The server does answer, so the message says "read" and not "reach". The bad byte is the 13th
  // character: the brace is 1, "schema" with its quotes 2 to 9, the colon 10, the space 11 and the
  // opening quote 12.
  server_.serve("/catalog.json", "{\"schema\": \"\xff\"}");
  auto reply = load_catalog(state_, catalog_);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "Could not read the mod catalog. " + catalog_url + ": Invalid encoding in string at line 1 column 13");
}

TEST_F(CatalogLoad, ConcurrentLoadsAgainstASlowServerLeaveAReadableCache) {
  server_.serve("/a.json", release_doc("1.0.0"));
  const std::string body = "{\"mods\":[" + mod_json("a", server_.url("/a.json")) + "]}";
  // The delay keeps the four loads in flight together. FakeServer copies the handler out and drops
  // its lock before calling it, so the waiting requests don't hold each other up there.
  server_.on("/catalog.json", [body](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    res.set_content(body, "application/json");
  });
  std::vector<std::thread> loads;
  // Atomic because the four threads may add to it at the same time.
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    loads.emplace_back([&] {
      if (load_catalog(state_, catalog_).ok()) ++answered;
    });
  // All loads must finish before the cache and the directory are examined; a load still running
  // could be in the middle of writing.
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
  // This id would climb out of a directory if used in a path, so the whole row is dropped, not
  // just its release.
  const std::string escaping = "{\"m\":{\"id\":\"../../escape\",\"name\":\"E\",\"latest\":\"L\",\"folders\":[\"E\"]}}";
  // Has a release but no channel. The row stays and is treated as having no release.
  const std::string no_channel =
      "{\"m\":" + mod_json("nochan", "https://x/l.json") + ",\"latest\":" + release_doc("1.0") + ",\"error\":null}";
  // The release's zip address is plain http. The mod stays in the list, but the release is
  // replaced by an error.
  const std::string plain_zip = "{\"m\":" + mod_json("plainzip", "https://x/l.json") +
                                ",\"latest\":{\"version\":\"1\",\"url\":\"http://x.test/a.zip\",\"sha256\":\"" + kSha +
                                "\"},\"channel\":\"beta\"}";
  // Also shows that the keys may come in another order and that the unknown key "x" is ignored.
  ASSERT_TRUE(
      write_file(state_.data_dir / "catalog-cache.json",
                 "{\"rows\":[" + good + "," + escaping + "," + no_channel + "," + plain_zip + "],\"at\":42,\"x\":1}")
          .ok());
  server_.stop();
  auto reply = load_catalog(state_, catalog_);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->cached_at, 42u);
  // Four cached rows give three: only the escaping id is gone, so "nochan" is at index 1 and
  // "plainzip" at index 2.
  ASSERT_EQ(reply->mods.size(), 3u);
  EXPECT_EQ(reply->mods[0].id, "good");
  EXPECT_EQ(reply->mods[0].channel, Channel::Stable);
  EXPECT_EQ(reply->mods[1].latest_error, "no release");
  EXPECT_EQ(reply->mods[2].latest_error, "latest.json url is not https");
  EXPECT_FALSE(find_catalog_mod(catalog_, "../../escape").ok());
}

TEST(CatalogCacheFile, ReaderRules) {
  const std::string row = "{\"m\":" + mod_json("a", "L") + "}";
  struct Case {
    std::string text;
    bool readable;
  };
  // A record may be an object or an array of its fields in order. The array form must be complete:
  // three values for the cache (at, rows, coming_soon) and six for a row (m, latest, channel,
  // error, stable_v, beta_v). In the object form coming_soon may be left out, but at and rows may
  // not, and a repeated key, an unknown channel or text after the end fails the whole cache.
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
  auto bad_channel =
      parse_catalog_cache("{\"at\":1,\"rows\":[{\"m\":" + mod_json("a", "L") + ",\"channel\":\"nightly\"}]}");
  EXPECT_EQ(bad_channel.error(), "unknown variant `nightly`, expected `stable` or `beta` at line 1 column 96");

  // A million levels, skipped under an unknown key and inside a row's release.
  const std::string open(1000000, '['), close(1000000, ']');
  // The value of an unknown key is passed over without being kept, and the nesting limit does not
  // apply to it, so even this depth must parse.
  auto skipped = parse_catalog_cache("{\"x\":" + open + close + ",\"at\":1,\"rows\":[" + row + "]}");
  EXPECT_TRUE(skipped.ok()) << skipped.error();
  // Unlike "x" above, "interface" is a known field whose value is kept, so the nesting limit
  // applies. The text stops just before its value.
  const std::string head = "{\"at\":1,\"rows\":[{\"m\":" + mod_json("a", "L") +
                           ",\"latest\":{\"version\":\"1\",\"url\":\"u\",\"sha256\":\"s\",\"interface\":";
  auto deep = parse_catalog_cache(head + open + close + "}}]}");
  ASSERT_FALSE(deep.ok());
  // Cache 1, rows 2, row 3, release 4: the 124th bracket is level 128.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 124));
}

TEST(CatalogCacheFile, MatchesTheGoldenFileForAFixedClock) {
  CatalogMod mod{.id = test_mod_id("quorral")};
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
  // The first field holds either a shared release or the text saying why there is none. The last
  // two are the stable and beta versions, here 1.4.0 and none.
  CheckedMod with_release{std::make_shared<const Latest>(chosen), Channel::Stable, mod, "1.4.0", std::nullopt};
  CatalogMod other = mod;
  other.id = test_mod_id("other");
  other.bugs.reset();
  other.seed_files.clear();
  // The failed counterpart: a reason in place of the release, and no channel or versions.
  CheckedMod without{std::string("https://mods.test/other.json: HTTP 404 Not Found"), std::nullopt, other, std::nullopt,
                     std::nullopt};
  const ComingSoon soon{"Next", "https://mods.test/next.png", "new", std::nullopt, "https://mods.test/next"};

  const std::string text = catalog_cache_to_text(1700000000, {with_release, without}, soon);
  // Compared byte for byte, so a change in key order, escaping or spacing of the cache text fails
  // here until the golden file is changed to match.
  auto golden = read_file_bytes(fs::path(KM_SOURCE_DIR) / "tests/catalog/golden/catalog-cache.json");
  ASSERT_TRUE(golden.ok()) << golden.error();
  EXPECT_EQ(text, *golden);

  auto back = parse_catalog_cache(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->at, 1700000000u);
  // A cached row holds the mod as read, before its entry check; checked_catalog_mod turns it into
  // the CatalogMod that can be compared with the one written.
  EXPECT_EQ(checked_catalog_mod(back->rows[0].m).value(), mod);
  EXPECT_EQ(back->rows[0].latest, chosen);
  EXPECT_EQ(back->rows[1].error, "https://mods.test/other.json: HTTP 404 Not Found");
  EXPECT_EQ(back->coming_soon, soon);
}

// ---- rows ----

using CatalogRows = km::testing::CatalogRowsFixture;

TEST_F(CatalogRows, InstalledChannelRules) {
  struct Case {
    std::optional<std::string> installed, stable_v, beta_v;
    std::optional<Channel> channel;
  };
  // With a stable version known, an install above it counts as Beta and one at or below it as
  // Stable. Against stable 1.9.4, 1.9.5 is Beta although it matches no listed version, and 1.9.3
  // is Stable. With only a beta known the answer is Beta, and with nothing installed or nothing to
  // compare with there is none.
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

// The rows and then the loaded catalog share each result's release instead of copying it, and the
// catalog takes each result's mod over whole; making the rows changes no result.
TEST_F(CatalogRows, RowsAndTheLoadedCatalogShareTheResultsReleases) {
  CheckedMod checked = result("m", "1.0", "1.0", std::nullopt);
  checked.m.description = std::string(100, 'd');
  change_release(checked, [](Latest& release) { release.changelog = std::string(100, 'c'); });
  // Copying checked copies its pointer to the release, not the release, so checked.release() is
  // the address that the row and the entry must hold below.
  std::vector<CheckedMod> results = {checked, result("gone", std::nullopt, std::nullopt, std::nullopt)};

  auto reply = catalog_rows_for(state_, catalog_, results, {}, std::nullopt);
  EXPECT_EQ(reply.mods[0].description, checked.m.description);
  EXPECT_EQ(reply.mods[0].latest.get(), checked.release());
  EXPECT_FALSE(reply.mods[1].latest);
  EXPECT_EQ(reply.mods[1].latest_error, "fetch failed");
  EXPECT_EQ(results[0].m, checked.m);
  EXPECT_TRUE(clone_catalog_entries(catalog_).empty());  // not replaced yet

  // Building the rows left the catalog alone; this call is what replaces its entries. It takes
  // results over, so they must not be used afterwards.
  replace_loaded_catalog(catalog_, std::move(results));
  const std::vector<CatalogEntry> entries = clone_catalog_entries(catalog_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].m, checked.m);
  // Even the cloned entries point to the same release, so cloning the list does not copy releases.
  EXPECT_EQ(entries[0].latest.get(), checked.release());
  EXPECT_EQ(entries[1].m.id, "gone");
  EXPECT_FALSE(entries[1].latest);
}

TEST_F(CatalogRows, ReplyKeysInDeclaredOrder) {
  auto reply =
      build_catalog_rows(state_, catalog_, {result("m", std::nullopt, std::nullopt, std::nullopt)}, {}, std::nullopt);
  reply.offline = "down";
  reply.cached_at = 7;
  // Compared as text, so the order of the keys counts as well as their values. Absent values are
  // written as null, not left out.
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
    // A single space is used as it stands: it is neither trimmed nor replaced by the built-in
    // address.
    state.settings.catalog_url = " ";
    EXPECT_EQ(resolve_catalog_url(state), " ");
  }
  // The setting is still a single space at this point, so the result shows that the environment
  // wins over it.
  ScopedEnv env("KELVORS_MODS_CATALOG", std::string("http://127.0.0.1:1/c.json"));
  EXPECT_EQ(resolve_catalog_url(state), "http://127.0.0.1:1/c.json");
}

}  // namespace
}  // namespace km
