/*
 * Fixes how catalog and release documents become records and go back to JSON, down to the wording
 * and column of the errors. parse_catalog and parse_latest read records straight from text, while
 * latest_from_value reads a release from a JSON tree; the release tests feed both the same
 * documents and compare the outcome. The writer test reads its own output back, so a field has to
 * be handled on both sides. A record may be an object or an array in declared field order, so
 * adding or moving a field changes array positions, the element counts in messages and the written
 * order expected here.
 */
#include "catalog/catalog_documents.h"

#include <gtest/gtest.h>

#include "catalog/record_tree_writers.h"
#include "core/http.h"

namespace km {
namespace {

// A complete mod, put in front of a broken one to show that a single bad entry fails the whole
// catalog.
const char* const kMod = R"({"id":"a","name":"A","latest":"https://x/l.json","folders":["A"]})";

// The text before the mods takes nine columns, so the first mod starts at column 10, which is
// where the bare `5` in the error table is reported.
std::string catalog_with(const std::string& mods) { return "{\"mods\":[" + mods + "]}"; }

TEST(ParseCatalog, ReadsDefaultsBothFormsAndSkipsUnknownKeys) {
  auto empty = parse_catalog("{\"mods\":[]}");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->schema, 0u);
  EXPECT_FALSE(empty->updated);
  EXPECT_TRUE(empty->mods.empty());
  EXPECT_FALSE(empty->coming_soon);

  // `Mods` differs from `mods` only in case, which makes it an unknown key whose nested value is
  // skipped. 4294967295 is the largest schema a u32 holds. The first mod is an object with null in
  // its optional fields; the second is an array giving all 13 fields in declared order.
  auto full = parse_catalog(R"({"Mods":{"x":[1,{"y":[]}]},"schema":4294967295,"updated":"today","mods":[
    {"id":"a","name":"A","latest":"L","folders":["A"],"icon":null,"toc":null,"homepage":null,
     "latest_beta":null,"bugs":null,"seed_files":{"A/x.lua":"1","A/x.lua":"2","A/a.lua":"0"}},
    ["b","B","d","i","L2","LB",["B","C*"],"B","h",["B/k"],["Bx*"],["f.lua","v",null],{"B/s":"t"}]],
    "coming_soon":null} )");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->schema, 4294967295u);
  EXPECT_EQ(full->updated, "today");
  ASSERT_EQ(full->mods.size(), 2u);
  const ListedMod& a = full->mods[0];
  EXPECT_FALSE(a.icon || a.toc || a.homepage || a.latest_beta || a.bugs);
  EXPECT_EQ(a.description, "");
  // The repeated path is accepted and its later value kept, unlike a repeated record field, which
  // is an error. The map also puts the entries in path order.
  EXPECT_EQ(a.seed_files, (std::map<std::string, std::string>{{"A/a.lua", "0"}, {"A/x.lua", "2"}}));
  const ListedMod& b = full->mods[1];
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.latest_beta, "LB");
  EXPECT_EQ(b.folders, (std::vector<std::string>{"B", "C*"}));
  EXPECT_EQ(b.folder_patterns, (std::vector<std::string>{"Bx*"}));
  EXPECT_EQ(b.bugs, (BugSource{"f.lua", "v", std::nullopt}));
  EXPECT_FALSE(full->coming_soon);

  // Three elements are enough, because mods, the third, is the only required field of a catalog;
  // coming_soon may be left off the end.
  auto array_form = parse_catalog("[0,null,[]]");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_TRUE(array_form->mods.empty());

  // Four of the five elements: the null stands for the tag, and the url left off the end reads as
  // absent.
  auto announced = parse_catalog(R"({"mods":[],"coming_soon":["T","https://i",null,"soon"]})");
  ASSERT_TRUE(announced.ok()) << announced.error();
  EXPECT_EQ(announced->coming_soon, (ComingSoon{"T", "https://i", std::nullopt, "soon", std::nullopt}));
}

// A few rows settle less obvious choices. With both name and latest absent, the message names the
// one declared first. `1e3` is a whole number but still counts as floating point, so it is no u32.
// A list such as keep may be absent but not null. With too few elements, as in `["a","A"]`,
// description and icon may be absent, so the first one missed is latest at index 4; with too many,
// as in the five-element catalog, the number is the count given.
TEST(ParseCatalog, RejectsTheWholeDocumentWithExactTexts) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // Columns start at 1 and mark where the reader stood when it noticed the fault. A missing field
  // shows only at the closing brace, so `{}` fails at column 2. A bad number is reported at its
  // last character: `{"schema":` takes ten columns, so -1 ends at 12. A repeated key fails at its
  // closing quote, before its value is read, which gives 17 for the second `mods`.
  const Case cases[] = {
      {"{}", "missing field `mods` at line 1 column 2"},
      {"{\"Mods\":[]}", "missing field `mods` at line 1 column 11"},
      {"{\"mods\":[],\"mods\":[]}", "duplicate field `mods` at line 1 column 17"},
      {catalog_with(std::string(kMod) + R"(,{"id":"b","name":"B","latest":"L"})"),
       "missing field `folders` at line 1 column 109"},
      {catalog_with(R"({"id":"b","folders":[]})"), "missing field `name` at line 1 column 32"},
      {catalog_with(R"({"id":"b","name":7,"latest":"L","folders":[]})"),
       "invalid type: integer `7`, expected a string at line 1 column 27"},
      {catalog_with(R"({"id":"b","name":"B","latest":"L","folders":[],"keep":null})"),
       "invalid type: null, expected a sequence at line 1 column 67"},
      {"{\"schema\":-1,\"mods\":[]}", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {"{\"schema\":1.5,\"mods\":[]}", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {"{\"schema\":1e3,\"mods\":[]}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 13"},
      {"{\"schema\":4294967296,\"mods\":[]}", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      // "invalid length" names the position of the first missing required field, not how many
      // elements were given.
      {"[0]", "invalid length 2, expected struct Catalog with 4 elements at line 1 column 3"},
      {"[0,null]", "invalid length 2, expected struct Catalog with 4 elements at line 1 column 8"},
      {"[0,null,[],null,1]", "invalid length 5, expected struct Catalog with 4 elements at line 1 column 18"},
      {catalog_with("[]"), "invalid length 0, expected struct CatalogMod with 13 elements at line 1 column 11"},
      {catalog_with("[\"a\",\"A\"]"),
       "invalid length 4, expected struct CatalogMod with 13 elements at line 1 column 18"},
      {catalog_with("[\"a\",\"A\",\"\",null,\"L\"]"),
       "invalid length 6, expected struct CatalogMod with 13 elements at line 1 column 30"},
      {catalog_with("5"), "invalid type: integer `5`, expected struct CatalogMod at line 1 column 10"},
      {"\"catalog\"", "invalid type: string \"catalog\", expected struct Catalog at line 1 column 9"},
      {"{\"mods\":[],\"coming_soon\":{\"title\":\"T\"}}", "missing field `icon` at line 1 column 38"},
      {"{\"mods\":[],\"coming_soon\":[\"T\"]}",
       "invalid length 1, expected struct ComingSoon with 5 elements at line 1 column 30"},
      {"{\"mods\":[],\"coming_soon\":true}",
       "invalid type: boolean `true`, expected struct ComingSoon at line 1 column 29"},
      {catalog_with(R"({"id":"b","name":"B","latest":"L","folders":[],"bugs":{"var":"v"}})"),
       "missing field `file` at line 1 column 74"},
      {catalog_with(R"({"id":"b","name":"B","latest":"L","folders":[],"bugs":["f"]})"),
       "invalid length 1, expected struct BugSource with 3 elements at line 1 column 68"},
      {catalog_with(R"({"id":"b","name":"B","latest":"L","folders":[],"bugs":"f"})"),
       "invalid type: string \"f\", expected struct BugSource at line 1 column 66"},
      {catalog_with(R"({"id":"b","name":"B","latest":"L","folders":[],"bugs":{"file":"f","var":"v","file":"g"}})"),
       "duplicate field `file` at line 1 column 91"},
      {catalog_with(R"({"id":"b","name":"B","latest":"L","folders":[],"seed_files":{"A/x":1}})"),
       "invalid type: integer `1`, expected a string at line 1 column 77"},
      {"{\"mods\":[]} {\"mods\":[]}", "trailing characters at line 1 column 13"},
      {"\xEF\xBB\xBF{\"mods\":[]}", "Invalid value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = parse_catalog(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.error) << c.doc;
  }
  // Whitespace may follow the document; the table shows that a second document may not.
  EXPECT_TRUE(parse_catalog("{\"mods\":[]} \r\n\t").ok());
}

// A million levels: far deeper than any thread's stack could follow by recursion.
constexpr size_t kMillion = 1000000;
// Built once, with its closing partner, for the two tests that need this depth.
const std::string kMillionOpen(kMillion, '[');
const std::string kMillionClose(kMillion, ']');

TEST(ParseCatalog, LimitsNestingOfRecordsOnly) {
  // The catalog is level 1, `mods` level 2, a mod level 3 and its `folders` level 4; unknown keys
  // are skipped at any depth.
  const std::string skipped = "{\"x\":" + std::string(300, '[') + std::string(300, ']') + ",\"mods\":[]}";
  // 300 levels is far more than the 127 a release may nest, so a limit of that size applied to
  // skipped values would fail here.
  EXPECT_TRUE(parse_catalog(skipped).ok());

  EXPECT_TRUE(parse_catalog("{\"x\":" + kMillionOpen + kMillionClose + ",\"mods\":[]}").ok());
  const std::string unclosed = "{\"x\":" + kMillionOpen;
  auto r = parse_catalog(unclosed);
  ASSERT_FALSE(r.ok());
  // The input ends with its brackets still open, so the error stands one column past the last
  // character.
  EXPECT_EQ(r.error(), "Invalid value at line 1 column " + std::to_string(unclosed.size() + 1));
  // Nested where records are read: the mod in array form wants a string first.
  auto in_mods = parse_catalog("{\"mods\":" + kMillionOpen + kMillionClose + "}");
  ASSERT_FALSE(in_mods.ok());
  // `{"mods":` takes eight columns. The brackets at 9, 10 and 11 open the list, the mod and a
  // value where the id belongs, so the type error comes long before depth matters.
  EXPECT_EQ(in_mods.error(), "invalid type: sequence, expected a string at line 1 column 11");
}

// Just the three required fields, 55 characters in all. The two-character sha256 is good enough
// here because these readers do not judge the hash; check_release does.
const char* const kRelease = R"({"version":"1.0","url":"https://x/a.zip","sha256":"ab"})";

TEST(ReleaseReaders, ReadDefaultsNestedRecordsAndBothForms) {
  auto minimal = parse_latest(kRelease);
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_FALSE(minimal->id || minimal->size || minimal->date || minimal->changelog || minimal->interface ||
               minimal->companion || minimal->release_json || minimal->beta);
  EXPECT_TRUE(minimal->optional.empty() && minimal->folders.empty());

  // Gathers the harder inputs in one document: an unknown key in front, mixed values in interface,
  // optional entries in both forms, and a builds key given twice.
  const std::string rich = R"({"history":[{"version":"0.9"}],"id":"r","version":"2.0","url":"u","sha256":"s",
    "size":18446744073709551615,"interface":{"b":[1,-1,2.5],"a":"x"},"optional":[{"folder":"O"},["P","Pretty"]],
    "companion":{"version":"1","url":"cu","sha256":"cs","module":"m",
      "builds":{"linux-x86_64":{"url":"b1","sha256":"h","exe":"e"},"linux-x86_64":["b2","h","e",["-v"],5]}},
    "beta":{"version":"2.1-beta.1","url":"u2","sha256":"s2","beta":null}})";
  auto text = parse_latest(rich);
  auto tree = latest_from_value(json::parse(rich));
  ASSERT_TRUE(text.ok()) << text.error();
  ASSERT_TRUE(tree.ok()) << tree.error();
  // Comparing whole records covers all their compared fields at once. The checks after it pin
  // single values, since two readers could agree on a wrong one.
  EXPECT_EQ(*text, *tree);
  // The largest u64; a reader that went through a signed integer or a double could not return it
  // exactly.
  EXPECT_EQ(text->size, 18446744073709551615ull);
  EXPECT_EQ(*text->interface, json::parse(R"({"a":"x","b":[1,-1,2.5]})"));
  EXPECT_EQ(text->optional, (std::vector<OptionalFolder>{{"O", ""}, {"P", "Pretty"}}));
  ASSERT_TRUE(text->companion);
  // The document gives neither min_python nor page, so these two are the defaults.
  EXPECT_EQ(text->companion->min_python, "3.10");
  EXPECT_EQ(text->companion->page, "http://127.0.0.1:8765");
  // The later entry under the repeated key replaces the first one whole. It is the array form,
  // whose last two elements are args and size.
  EXPECT_EQ(text->companion->builds.at("linux-x86_64"), (CompanionBuild{"b2", "h", "e", {"-v"}, 5}));
  ASSERT_TRUE(text->beta);
  EXPECT_EQ(text->beta->version, "2.1-beta.1");
  EXPECT_FALSE(text->beta->beta);

  // The array form begins with id although that field is optional, and it may stop after sha256,
  // the last required one.
  auto four = parse_latest(R"(["id","1.0","u","s"])");
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_EQ(four->id, "id");
  EXPECT_EQ(four->sha256, "s");
  // interface accepts a number, a string, a list or an object and keeps it as given, so no type
  // error can come from it here.
  for (const char* value : {"7", "\"s\"", "[1]", "{\"k\":1}"}) {
    auto r = parse_latest(std::string(R"({"version":"1","url":"u","sha256":"s","interface":)") + value + "}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r->interface, json::parse(value));
  }
}

TEST(ReleaseReaders, ErrorsAgreeExceptForDuplicatesAndPositions) {
  struct Case {
    std::string doc;
    std::string text_error;
    std::string tree_error;
  };
  // 38 columns long, so `"size":` takes 39 to 45 and a value of -1 ends at 47, the column its row
  // expects.
  const std::string head = R"({"version":"1","url":"u","sha256":"s",)";
  // The tree error is the text error without its position, since a tree does not keep one. `[]`
  // gives length 1 and not 0 because id may be absent, which makes version, at index 1, the first
  // one missed. page has a default for when it is absent, but an explicit null is still refused.
  // Faults inside beta or builds are reported without the path that leads to them.
  const Case cases[] = {
      {R"({"version":"1"})", "missing field `url` at line 1 column 15", "missing field `url`"},
      {R"(["1","2","3"])", "invalid length 3, expected struct Latest with 13 elements at line 1 column 13",
       "invalid length 3, expected struct Latest with 13 elements"},
      {"[]", "invalid length 1, expected struct Latest with 13 elements at line 1 column 2",
       "invalid length 1, expected struct Latest with 13 elements"},
      {"\"v\"", "invalid type: string \"v\", expected struct Latest at line 1 column 3",
       "invalid type: string \"v\", expected struct Latest"},
      {head + R"("size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 47",
       "invalid value: integer `-1`, expected u64"},
      {head + R"("size":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 48",
       "invalid type: floating point `2.5`, expected u64"},
      {head + R"("optional":null})", "invalid type: null, expected a sequence at line 1 column 53",
       "invalid type: null, expected a sequence"},
      {head + R"("folders":null})", "invalid type: null, expected a sequence at line 1 column 52",
       "invalid type: null, expected a sequence"},
      {head + R"("optional":[{"name":"n"}]})", "missing field `folder` at line 1 column 62", "missing field `folder`"},
      {head + R"("optional":[[]]})",
       "invalid length 0, expected struct OptionalFolder with 2 elements at line 1 column 52",
       "invalid length 0, expected struct OptionalFolder with 2 elements"},
      {head + R"("companion":{"version":"1","url":"u","sha256":"s","module":"m","page":null}})",
       "invalid type: null, expected a string at line 1 column 112", "invalid type: null, expected a string"},
      {head + R"("companion":["1","u","s"]})",
       "invalid length 3, expected struct Companion with 8 elements at line 1 column 63",
       "invalid length 3, expected struct Companion with 8 elements"},
      {head + R"("companion":["1","u","s","m","3.9",[],"p",{"k":["u","s"]}]})",
       "invalid length 2, expected struct CompanionBuild with 5 elements at line 1 column 94",
       "invalid length 2, expected struct CompanionBuild with 5 elements"},
      {head + R"("beta":{"version":"2"}})", "missing field `url` at line 1 column 60", "missing field `url`"},
      {head + R"("beta":"2.0"})", "invalid type: string \"2.0\", expected struct Latest at line 1 column 50",
       "invalid type: string \"2.0\", expected struct Latest"},
  };
  for (const Case& c : cases) {
    auto text = parse_latest(c.doc);
    ASSERT_FALSE(text.ok()) << c.doc;
    EXPECT_EQ(text.error(), c.text_error) << c.doc;
    auto tree = latest_from_value(json::parse(c.doc));
    ASSERT_FALSE(tree.ok()) << c.doc;
    EXPECT_EQ(tree.error(), c.tree_error) << c.doc;
  }

  // A key given twice: an error in text; the tree kept the later value.
  const std::string twice = R"({"version":"1","url":"u","sha256":"s","version":"2"})";
  auto text = parse_latest(twice);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "duplicate field `version` at line 1 column 47");
  // json::parse has already settled on one value per key, so latest_from_value has no repeat left
  // to report.
  auto tree = latest_from_value(json::parse(twice));
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(tree->version, "2");

  auto trailing = parse_latest(std::string(kRelease) + " x");
  ASSERT_FALSE(trailing.ok());
  // The release takes 55 columns and the space one more, which puts the stray x at 57.
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 57");
}

TEST(ReleaseReaders, NestingLimitHoldsForTextAndForTheTree) {
  // Betas nested in betas: the top-level release is level 1.
  const auto nested = [](int levels) {
    std::string doc;
    for (int i = 0; i < levels; ++i) doc += R"({"version":"1","url":"u","sha256":"s","beta":)";
    doc += "null";
    for (int i = 0; i < levels; ++i) doc += "}";
    return doc;
  };
  // 127 levels pass and 128 fail, the same for reading into a record and for reading into a tree.
  // Both readers need the limit, because a release may arrive either way.
  EXPECT_TRUE(parse_latest(nested(127)).ok());
  auto deep = parse_latest(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
  EXPECT_TRUE(parse_json_document(nested(127)).ok());
  auto deep_tree = parse_json_document(nested(128));
  ASSERT_FALSE(deep_tree.ok());
  EXPECT_TRUE(deep_tree.error().starts_with("recursion limit exceeded at line 1 column ")) << deep_tree.error();
}

TEST(ReleaseReaders, AMillionLevelsGiveTheLimitErrorInTextAndTreeForm) {
  // The release is level 1, so the 127th bracket of `interface` is level 128.
  const std::string head = R"({"version":"1","url":"u","sha256":"s","interface":)";
  const std::string doc = head + kMillionOpen + kMillionClose + "}";
  // The nth bracket stands at column head.size() + n and opens level n + 1, so level 128 is
  // reached 127 columns after the head.
  const std::string expected = "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127);
  auto text = parse_latest(doc);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), expected);
  // The release document as the text GET reads it: into a tree first.
  auto tree_text = parse_json_document(doc);
  ASSERT_FALSE(tree_text.ok());
  EXPECT_EQ(tree_text.error(), expected);

  // Builds the tree from the inside out: one empty array, then 999,999 wraps around it, a million
  // levels in all. Each step moves the inner array, because a copy would have to walk all the
  // levels made so far.
  json deep = json::array();
  for (size_t i = 1; i < kMillion; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  json release = json::parse(kRelease);
  release["interface"] = std::move(deep);
  auto tree = latest_from_value(release);
  ASSERT_FALSE(tree.ok());
  // The limit holds for a tree built in memory too, so it does not depend on a text reader having
  // refused the document first.
  EXPECT_EQ(tree.error(), "recursion limit exceeded");

  // Skipped under a key the release does not know: read at any depth.
  auto skipped = parse_latest(R"({"x":)" + kMillionOpen + kMillionClose + R"(,"version":"1","url":"u","sha256":"s"})");
  EXPECT_TRUE(skipped.ok()) << skipped.error();
}

TEST(RecordWriters, RoundTripInDeclaredOrderWithTheDocumentedOmissions) {
  auto release = parse_latest(R"({"version":"1.0","url":"https://x/a.zip","sha256":"ab"})");
  ASSERT_TRUE(release.ok());
  // Two kinds of absence: id, size, date, changelog, interface and companion are written as null,
  // while release_json, optional, folders and beta are left out altogether.
  EXPECT_EQ(latest_to_json(*release).dump(),
            R"({"id":null,"version":"1.0","url":"https://x/a.zip","sha256":"ab","size":null,"date":null,)"
            R"("changelog":null,"interface":null,"companion":null})");

  const std::string rich = R"({"id":"r","version":"2","url":"u","sha256":"s","size":3,"date":"d","changelog":"c",
    "interface":{"z":1,"a":[true,null]},"companion":{"version":"1","url":"cu","sha256":"cs","module":"m",
    "builds":{"z":{"url":"b","sha256":"h","exe":"e"},"a":{"url":"b","sha256":"h","exe":"e","size":9}}},
    "release_json":"h.json","optional":[{"folder":"O","name":""}],"folders":["F"],
    "beta":{"version":"3","url":"u3","sha256":"s3"}})";
  auto full = parse_latest(rich);
  ASSERT_TRUE(full.ok()) << full.error();
  const std::string written = latest_to_json(*full).dump();
  // Defaults are written out, so min_python, page and args appear although the input lacked them.
  // Record fields keep their declared order, but the keys inside interface and builds come out
  // sorted, a before z. The nested beta follows the same rules on null and omission as the release
  // around it.
  EXPECT_EQ(
      written,
      R"({"id":"r","version":"2","url":"u","sha256":"s","size":3,"date":"d","changelog":"c",)"
      R"("interface":{"a":[true,null],"z":1},"companion":{"version":"1","url":"cu","sha256":"cs","module":"m",)"
      R"("min_python":"3.10","args":[],"page":"http://127.0.0.1:8765","builds":{)"
      R"("a":{"url":"b","sha256":"h","exe":"e","args":[],"size":9},"z":{"url":"b","sha256":"h","exe":"e","args":[],"size":null}}},)"
      R"("release_json":"h.json","optional":[{"folder":"O","name":""}],"folders":["F"],)"
      R"("beta":{"id":null,"version":"3","url":"u3","sha256":"s3","size":null,"date":null,"changelog":null,)"
      R"("interface":null,"companion":null}})");
  // Reading the output back must give an equal record, so neither the defaults written out nor the
  // fields left out may change its meaning.
  auto back = parse_latest(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *full);

  auto catalog = parse_catalog(R"({"mods":[{"id":"a","name":"A","latest":"L","folders":["A"],
    "seed_files":{"A/z.lua":"1","A/b.lua":"2"},"bugs":{"var":"v","file":"f"}}]})");
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  const std::string mod = catalog_mod_to_json(catalog->mods[0]).dump();
  // Unlike a release, a mod leaves nothing out: absent values become null and empty lists `[]`.
  // The input gave var before file and z.lua before b.lua; the output has file first, as declared,
  // and the seed files sorted by path.
  EXPECT_EQ(mod, R"({"id":"a","name":"A","description":"","icon":null,"latest":"L","latest_beta":null,)"
                 R"("folders":["A"],"toc":null,"homepage":null,"keep":[],"folder_patterns":[],)"
                 R"("bugs":{"file":"f","var":"v","ledger":null},"seed_files":{"A/b.lua":"2","A/z.lua":"1"}})");
  auto mod_back = parse_catalog("{\"mods\":[" + mod + "]}");
  ASSERT_TRUE(mod_back.ok()) << mod_back.error();
  EXPECT_EQ(mod_back->mods[0], catalog->mods[0]);

  EXPECT_EQ(coming_soon_to_json(ComingSoon{"T", "https://i", "new", std::nullopt, std::nullopt}).dump(),
            R"({"title":"T","icon":"https://i","tag":"new","text":null,"url":null})");
  // No announcement is written as null, which parse_catalog reads as none.
  EXPECT_EQ(coming_soon_to_json(std::optional<ComingSoon>{}).dump(), "null");
  EXPECT_EQ(channel_to_json(Channel::Beta).dump(), "\"beta\"");
  EXPECT_EQ(channel_to_json(std::nullopt).dump(), "null");
}

}  // namespace
}  // namespace km
