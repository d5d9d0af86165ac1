// The reply and cache texts, written straight from the records, against the tree writers of
// catalog/record_tree_writers.h dumped compactly: the same bytes for every kind of text and value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog_cache.h"
#include "catalog/catalog_cache_text.h"
#include "catalog/catalog_documents.h"
#include "catalog/catalog_rows.h"
#include "catalog/record_tree_writers.h"
#include "core/text.h"
#include "support/test_mod_id.h"

using km::testing::test_mod_id;

namespace km {
namespace {

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Texts that JSON escapes, that RapidJSON would escape differently, and that are not UTF-8.
const std::vector<std::string> kTexts = {
    "plain",
    "quote \" backslash \\ slash / and a longer run of text past sixteen bytes \" with \\ escapes",
    "tab\tnew\nline\rback\bfeed\f",
    std::string("nul\0byte", 8),
    "\x01 and \x1f and \x7f",
    // Past the first eight bytes: in a later word, in the bytes after the last whole word.
    "ascii run\x1b inside a later word",
    "sixteen bytes ok\x1e!",
    "sixteen bytes ok\xc3",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x89",
    "bad \xff byte",
    "cut \xe2\x82",
    "\xed\xa0\x80 surrogate",
    "over\xc0\xaflong",
    "",
};

Latest release(const std::string& text, int n) {
  Latest out;
  out.id = text;
  out.version = "1." + std::to_string(n);
  out.url = "https://x.test/" + text;
  out.sha256 = std::string(64, 'a');
  out.size = std::numeric_limits<uint64_t>::max();
  out.date = text;
  out.changelog = text;
  out.interface = json::parse(
      R"({"z":[1,-2,1.5,1e100,0.1,true,null],"a":{"y":"\u0001","b":"caf\u00e9"},"m":18446744073709551615})");
  out.release_json = text;
  out.optional = {{text, text}, {"Folder", ""}};
  out.folders = {text, "Other"};
  return out;
}

std::vector<CheckedMod> results() {
  std::vector<CheckedMod> out;
  int n = 0;
  for (const std::string& text : kTexts) {
    CatalogMod mod{.id = test_mod_id("mod" + std::to_string(n))};
    mod.name = text;
    mod.description = text;
    mod.icon = text;
    mod.latest = text;
    mod.latest_beta = text;
    mod.folders = {text, "F"};
    mod.toc = text;
    mod.homepage = text;
    mod.keep = {text};
    mod.folder_patterns = {text};
    mod.bugs = BugSource{text, text, text};
    mod.seed_files = {{text, text}, {"F/x.lua", "x"}};
    Latest chosen = release(text, n);
    Companion companion;
    companion.version = text;
    companion.args = {text};
    companion.builds = {{text, CompanionBuild{text, text, text, {text}, 7}}, {"linux", CompanionBuild{}}};
    chosen.companion = companion;
    chosen.beta = std::make_shared<const Latest>(release(text, n + 100));
    if (n % 3 == 2) {
      out.push_back(CheckedMod{text, std::nullopt, mod, text, std::nullopt});
    } else {
      out.push_back(CheckedMod{std::make_shared<const Latest>(chosen), n % 2 ? Channel::Beta : Channel::Stable, mod,
                               std::nullopt, text});
    }
    ++n;
  }
  CatalogMod bare{.id = test_mod_id("bare")};
  Latest bare_release;
  bare_release.version = "1";
  out.push_back(
      CheckedMod{std::make_shared<const Latest>(bare_release), Channel::Stable, bare, std::nullopt, std::nullopt});
  return out;
}

// Texts of every length up to a few words, made of plain bytes, the escaped ones, control bytes
// and bytes beyond ASCII, anywhere in them: each is written as the tree writes it.
TEST(CatalogText, EveryTextWritesAsTheTreeWritesIt) {
  const std::string alphabet =
      std::string("aZ \"\\/\t\n\x01\x1b\x1e\x7f\xc3\xa9\xe2\x82\xac\xff\xed\xa0\x80", 21) + '\0';
  std::mt19937 random(27);
  for (int n = 0; n < 20000; ++n) {
    std::string text(random() % 40, 'x');
    for (char& c : text)
      if (random() % 3 == 0) c = alphabet[random() % alphabet.size()];
    JsonTextWriter out;
    out.text(text);
    ASSERT_EQ(out.view(), dump(ordered_json(text))) << ::testing::PrintToString(text);
  }
}

// A text of several megabytes leaves the heap for blocks of its own as it grows; its keys and values
// still come out as the tree writes them, it leaves room behind it for the bridge's envelope, and the
// writer starts afresh after it.
TEST(CatalogText, ALongTextWritesAsTheTreeWritesItAndTheWriterStartsAfresh) {
  ordered_json tree = ordered_json::object();
  JsonTextWriter out;
  out.begin_object();
  for (size_t i = 0; i < 3000; ++i) {
    const std::string key = "k" + std::to_string(i) + "|" + kTexts[i % kTexts.size()];  // each its own
    const std::string value = kTexts[(i + 3) % kTexts.size()] + std::string(1000 + i % 997, 'v');
    tree[key] = value;
    out.key(key);
    out.text(value);
  }
  out.end_object();
  const std::string expected = dump(tree);
  ASSERT_GT(expected.size(), size_t{4} << 20);  // past two huge pages
  const std::string text = out.take();
  EXPECT_EQ(text, expected);
  EXPECT_GE(text.capacity(), text.size() + JsonTextWriter::kRoomBehind);

  out.text("again");
  EXPECT_EQ(out.view(), "\"again\"");
}

TEST(CatalogText, TheReplyTextIsTheTreeDumped) {
  CatalogReply reply;
  int n = 0;
  for (const CheckedMod& result : results()) {
    const std::string& text = kTexts[n++ % kTexts.size()];
    CatalogRow row;
    row.id = result.m.id.str();
    row.name = result.m.name;
    row.description = result.m.description;
    row.icon = result.m.icon;
    row.homepage = result.m.homepage;
    row.folders = result.m.folders;
    row.installed_version = text;
    if (result.release()) {
      row.latest = std::make_shared<const Latest>(*result.release());
      row.channel = result.channel;
      row.optional = {{text, text, true, false}, {"F", "F", false, true}};
      row.has_companion = true;
    } else {
      row.latest_error = *result.reason();
    }
    row.update_available = n % 2 == 1;
    row.beta_on = n % 3 == 1;
    row.installed_newer = n % 5 == 1;
    row.installed_channel = n % 2 ? std::optional<Channel>(Channel::Beta) : std::nullopt;
    row.backup_version = text;
    row.backup_is_uninstall = true;
    reply.mods.push_back(std::move(row));
  }
  reply.skipped = kTexts;
  reply.coming_soon = ComingSoon{kTexts[2], kTexts[6], kTexts[4], std::nullopt, kTexts[1]};
  reply.offline = kTexts[3];
  reply.cached_at = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(catalog_reply_to_text(reply), dump(catalog_reply_to_json(reply)));

  const CatalogReply empty;
  EXPECT_EQ(catalog_reply_to_text(empty), dump(catalog_reply_to_json(empty)));
  EXPECT_EQ(catalog_reply_to_text(empty),
            R"({"mods":[],"skipped":[],"coming_soon":null,"offline":null,"cached_at":null})");
}

TEST(CatalogText, TheCacheTextIsTheTreeWritersDumped) {
  const std::vector<CheckedMod> checked = results();
  const ComingSoon soon{kTexts[5], kTexts[7], std::nullopt, kTexts[9], std::nullopt};
  ordered_json rows = ordered_json::array();
  for (const CheckedMod& result : checked) {
    ordered_json row = ordered_json::object();
    row["m"] = catalog_mod_to_json(result.m);
    row["latest"] = result.release() ? latest_to_json(*result.release()) : ordered_json(nullptr);
    row["channel"] = channel_to_json(result.release() ? result.channel : std::nullopt);
    row["error"] = result.release() ? ordered_json(nullptr) : ordered_json(*result.reason());
    row["stable_v"] = value_or_null(result.stable_v);
    row["beta_v"] = value_or_null(result.beta_v);
    rows.push_back(std::move(row));
  }
  for (const std::optional<ComingSoon>& announcement : {std::optional<ComingSoon>(soon), std::optional<ComingSoon>()}) {
    ordered_json cache = ordered_json::object();
    cache["at"] = std::numeric_limits<uint64_t>::max();
    cache["rows"] = rows;
    cache["coming_soon"] = coming_soon_to_json(announcement);
    EXPECT_EQ(catalog_cache_to_text(std::numeric_limits<uint64_t>::max(), checked, announcement), dump(cache));
  }
}

// Every record the cache text holds reads back as the record it was written from: each value
// the writers write (the release's left-out fields, its beta, the companion's builds, the free-form
// interface) is one the readers take, under the same key. Texts that are not UTF-8 are written
// replaced, so their records are left out here.
TEST(CatalogText, TheCacheTextReadsBackAsTheRecordsItWasWrittenFrom) {
  std::vector<CheckedMod> checked;
  for (const CheckedMod& result : results()) {
    if (is_valid_utf8(result.m.name)) checked.push_back(result);  // every text of a result is its name
  }
  ASSERT_GT(checked.size(), 2u);
  const ComingSoon soon{kTexts[5], kTexts[8], std::nullopt, kTexts[2], std::nullopt};
  const std::string text = catalog_cache_to_text(42, checked, soon);
  auto back = parse_catalog_cache(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->at, 42u);
  EXPECT_EQ(back->coming_soon, soon);
  ASSERT_EQ(back->rows.size(), checked.size());
  for (size_t i = 0; i < checked.size(); ++i) {
    const CheckedMod& written = checked[i];
    const CachedRow& row = back->rows[i];
    EXPECT_EQ(catalog_mod_to_json(row.m), catalog_mod_to_json(written.m)) << i;
    if (const Latest* release = written.release()) {
      ASSERT_TRUE(row.latest.has_value()) << i;
      EXPECT_EQ(*row.latest, *release) << i;
      EXPECT_EQ(row.channel, written.channel) << i;
      EXPECT_EQ(row.error, std::nullopt) << i;
    } else {
      EXPECT_EQ(row.latest, std::nullopt) << i;
      EXPECT_EQ(row.channel, std::nullopt) << i;
      EXPECT_EQ(row.error, *written.reason()) << i;
    }
    EXPECT_EQ(row.stable_v, written.stable_v) << i;
    EXPECT_EQ(row.beta_v, written.beta_v) << i;
  }
}

}  // namespace
}  // namespace km
