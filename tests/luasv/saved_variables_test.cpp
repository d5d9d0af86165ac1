#include "luasv/saved_variables.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "luasv/saved_value_walk.h"
#include "luasv/saved_variables_corpus.h"

namespace km {
namespace {

struct Case {
  std::string lua;
  std::string expected;  // the variables as compact JSON, or the exact error text
};

// The tree's outcome; the kept file must give the same for the same text.
std::string outcome(std::string_view lua) {
  auto result = read_saved_variables(lua);
  std::string tree = result.ok() ? result->dump() : result.error();
  EXPECT_EQ(luasv_walk::file_outcome(lua), tree) << lua;
  return tree;
}

std::string nested(int depth) { return "x = " + std::string(depth, '{') + std::string(depth, '}'); }
std::string nested_arrays(int depth) { return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST(SavedVariablesReader, ReadsEveryShapeNumberStringAndErrorAsDocumented) {
  const std::string p = "SavedVariables line 1: ";
  const std::vector<Case> cases = {
      // Space, comments and assignments.
      {"", "{}"},
      {" \t\r\n-- a line comment\n--[[ a block\n comment ]]  ", "{}"},
      {"--[[ note ]] x = 1", R"({"x":1})"},
      {"--[==[ only a line comment\nx = 1", R"({"x":1})"},
      {"--[[ never closed\nx = 1", "{}"},
      {"x = 1 x = 2", R"({"x":2})"},
      {"b = 1\na = 2", R"({"a":2,"b":1})"},
      {"true = nil local = false", R"({"local":false,"true":null})"},
      {"x = 1;", p + "expected a variable name"},
      {"= 1", p + "expected a variable name"},
      {"x 1", p + "expected ="},
      {"x =", p + "unexpected end"},
      {"x = 1\n\ny = ", "SavedVariables line 3: unexpected end"},
      {"x = }", p + "unexpected character"},
      {"x = \f1", p + "unexpected character"},  // form feed is not white space
      {"x = abc", p + "unexpected abc"},
      {"x = [", p + "unexpected character"},
      {"x = [x]", p + "unexpected character"},
      // Table shapes.
      {"x = {}", R"({"x":[]})"},
      {"x = {1 2 3}", R"({"x":[1,2,3]})"},
      {"x = {1; 2, 3,}", R"({"x":[1,2,3]})"},
      {"x = {[2]='b', [1]='a'}", R"({"x":["a","b"]})"},
      {"x = {[1]='a', [3]='c'}", R"({"x":{"1":"a","3":"c"}})"},
      {"x = {['1']='a'}", R"({"x":["a"]})"},
      {"x = {['01']='a'}", R"({"x":{"01":"a"}})"},
      {"x = {[1.0]='a'}", R"({"x":{"1.0":"a"}})"},
      {"x = {[1.5]='a', [-2]='b', [0x10]='c'}", R"({"x":{"-2":"b","1.5":"a","16":"c"}})"},
      {"x = {[12.2180268515621]=1}", R"({"x":{"12.2180268515621":1}})"},  // the shortest digits
      {"x = {[1e14]=1, [1e15]=2, [-2.5e-5]=3, [0.0001]=4, [1e300]=5, [-0.0]=6, [0.1]=7, [123.25e10]=8}",
       R"({"x":{"-0.0":6,"-2.5e-05":3,"0.0001":4,"0.1":7,"100000000000000.0":1,"1232500000000.0":8,"1e+15":2,"1e+300":5}})"},
      {"x = {'a', n = 1}", R"({"x":{"1":"a","n":1}})"},
      {"x = {'a', 'b', [3] = 'c'}", R"({"x":{"1":"a","2":"b","3":"c"}})"},
      {"x = {[1] = 'k', 'p'}", R"({"x":{"1":"p"}})"},
      {"x = {a = 1, a = 2}", R"({"x":{"a":2}})"},
      {"x = {b = 1, ['a'] = 2, nil = 3}", R"({"x":{"a":2,"b":1,"nil":3}})"},
      {"x = {true, false, nil}", R"({"x":[true,false,null]})"},
      {"x = {[true] = 1, [false] = 0}", R"({"x":{"false":0,"true":1}})"},
      {"x = {['a'] = 1, ['a\\0'] = 2, ['a\\0b'] = 3}", R"({"x":{"a":1,"a\u0000":2,"a\u0000b":3}})"},
      {"x = {['abcdefgh1'] = 1, ['abcdefgh'] = 2, ['abcdefgh0'] = 3}",
       R"({"x":{"abcdefgh":2,"abcdefgh0":3,"abcdefgh1":1}})"},
      {"x = {['\\200'] = 1, ['\\201'] = 2}", "{\"x\":{\"\xEF\xBF\xBD\":2}}"},  // both keys decode to U+FFFD
      {"x = {'p', [1] = 'k'}", R"({"x":{"1":"p"}})"},
      {"x = {[2] = 'a', [1] = 'b', [2] = 'c'}", R"({"x":["b","c"]})"},
      {"x = {a -- comment\n = 1}", R"({"x":{"a":1}})"},
      {"x = {[{}] = 1}", p + "bad table key"},
      {"x = {[nil] = 1}", p + "bad table key"},
      {"x = {[1 2] = 3}", p + "expected ]"},
      {"x = {[1] 2}", p + "expected ="},
      {"x = { a == 1 }", p + "unexpected a"},
      {"x = { a = }", p + "unexpected character"},
      {"x = {[", p + "unexpected end"},
      {"x = {\n1,\n", "SavedVariables line 3: unterminated table"},
      {nested(64), nested_arrays(64)},
      {nested(65), p + "tables nested too deep"},
      {"x = {[" + std::string(64, '{') + "] = 1}", p + "tables nested too deep"},
      // Numbers.
      {"x = 0x1F", R"({"x":31})"},
      {"x = 0X7fffffffffffffff", R"({"x":9223372036854775807})"},
      {"x = 0x-1F", p + "bad number 0x-1F"},  // no sign after "0x", as in Lua
      {"x = 0x+5", p + "bad number 0x+5"},
      {"x = 0X-5", p + "bad number 0X-5"},
      {"x = 1e3", R"({"x":1000.0})"},
      {"x = 5.", R"({"x":5.0})"},
      {"x = .5", R"({"x":0.5})"},
      {"x = -7", R"({"x":-7})"},
      {"x = -9223372036854775808", R"({"x":-9223372036854775808})"},
      {"x = 9223372036854775808", R"({"x":9.223372036854776e+18})"},
      {"x = 1e-400", R"({"x":0.0})"},
      {"x = 123456789012345678", R"({"x":123456789012345678})"},
      {"x = 1234567890123456789", R"({"x":1234567890123456789})"},
      {"x = -0", R"({"x":0})"},
      {"x = -0.0", R"({"x":-0.0})"},
      {"x = 007", R"({"x":7})"},
      {"x = 123456789012.345", R"({"x":123456789012.345})"},
      {"x = 1234567890123.4567", R"({"x":1234567890123.4568})"},
      {"x = 9007199254740993.0", R"({"x":9.007199254740992e+15})"},
      {"x = 1..2", p + "bad number 1..2"},
      {"x = 1e999", p + "bad number 1e999"},
      {"x = 0x", p + "bad number 0x"},
      {"x = 0xFFFFFFFFFFFFFFFF", p + "bad number 0xFFFFFFFFFFFFFFFF"},
      {"x = -0x1", p + "bad number -0x1"},
      {"x = 0x1.8", p + "bad number 0x1.8"},  // no hexadecimal floats
      {"x = 0x1p4", p + "expected ="},        // the number's text stops at "p": 0x1, then a name
      {"x = -", p + "bad number -"},
      {"x = 1e", p + "bad number 1e"},
      {"x = +1", p + "unexpected character"},
      // Quoted strings and escapes.
      {"x = 'a\"b' y = \"a'b\"", R"({"x":"a\"b","y":"a'b"})"},
      {"x = 'a\nb'", R"({"x":"a\nb"})"},
      {"x = 'a\\nb\\\nc\\\r\nd\\\re'", R"({"x":"a\nb\nc\nd\ne"})"},
      {"x = '\\\\\\\"\\'\\a\\b\\f\\r\\t\\v'", R"({"x":"\\\"'\u0007\b\f\r\t\u000b"})"},
      {"x = '\\65\\066\\1234'", R"({"x":"AB{4"})"},
      {"x = '\\195\\169'", "{\"x\":\"\xC3\xA9\"}"},
      {"x = '\\200'", "{\"x\":\"\xEF\xBF\xBD\"}"},
      {"x = 'a\\zb'", p + "unknown escape"},
      {"x = '\\x41'", p + "unknown escape"},
      {"x = '\\256'", p + "bad escape"},
      {"x = 'abc", p + "unterminated string"},
      {"x = 'abc\\", p + "unterminated string"},
      {"x = 'a\n\nb", "SavedVariables line 3: unterminated string"},
      // Long strings.
      {"x = [[\nabc]]", R"({"x":"abc"})"},
      {"x = [[\r\nabc]]", R"({"x":"\r\nabc"})"},
      {"x = [==[a]]b]==]", R"({"x":"a]]b"})"},
      {"x = [[a\\nb]]", R"({"x":"a\\nb"})"},
      {"x = {[[a]], [=[b]=]}", R"({"x":["a","b"]})"},
      {"x = [=x", p + "bad long string"},
      {"x = [=", p + "bad long string"},
      {"x = [[abc", "unterminated long string"},
      {"x = [==[abc]=]", "unterminated long string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.lua), c.expected) << c.lua;
  }
}

TEST(SavedVariablesReader, ReportsTheLineOfTheByteItStoppedAt) {
  const std::vector<Case> cases = {
      {"x = {\n  a = 1,\n  [{}] = 2,\n}", "SavedVariables line 3: bad table key"},
      {"x = {\n  n = 1..2\n}", "SavedVariables line 2: bad number 1..2"},
      {"x = {\n  n = nope\n}", "SavedVariables line 2: unexpected nope"},
      {"x = '\\\nq\\q'", "SavedVariables line 2: unknown escape"},
      {"x = [=\n[", "SavedVariables line 1: bad long string"},
      {"x = 1\n--[[\n\n]] ;", "SavedVariables line 4: expected a variable name"},
      {"x = {\n\n", "SavedVariables line 3: unterminated table"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.lua), c.expected) << c.lua;
}

// Tables far longer than the small ones above, their keys in no order and given more than once.
TEST(SavedVariablesReader, LongTablesKeepTheLaterValueOfEachKeyAndTheirIndexOrder) {
  luasv_corpus::Numbers n(7);
  std::string keyed = "x = {", sequence = "y = {", mixed = "z = {";
  json expected = json::object();
  expected["x"] = json::object();
  for (int i = 0; i < 600; ++i) {
    const std::string key = "key" + std::to_string(n.below(150));
    keyed += "[\"" + key + "\"] = " + std::to_string(i) + ",\n";
    expected["x"][key] = i;
  }
  std::vector<int> order(300);
  for (int i = 0; i < 300; ++i) order[i] = i + 1;
  for (int i = 299; i > 0; --i) std::swap(order[i], order[n.below(i + 1)]);
  expected["y"] = json::array();
  for (int i = 1; i <= 300; ++i) expected["y"].push_back(i * 10);
  for (int k : order) sequence += "[" + std::to_string(k) + "] = " + std::to_string(k * 10) + ", ";
  // Positional entry k wins over the keyed entry "k" wherever each stands; keys past them stay.
  expected["z"] = json::object();
  for (int k : order) {
    mixed += "[" + std::to_string(k) + "] = 'keyed', 'positional', ";
    expected["z"][std::to_string(k)] = "positional";
  }
  for (int k = 301; k <= 600; ++k) {
    mixed += "['" + std::to_string(k) + "'] = " + std::to_string(k) + ", ";
    expected["z"][std::to_string(k)] = k;
  }
  EXPECT_EQ(outcome(keyed + "}\n" + sequence + "}\n" + mixed + "}"), expected.dump());
}

// An assignment's table of positional entries is read straight into its array; one with a keyed
// entry anywhere is read again the two-pass way. Both must answer what the other would: the same
// list given with positional entries and with its keys 1..n (always read the two-pass way) reads
// as the same array, and every top-level shape, error and neighbour comes out as before.
TEST(SavedVariablesReader, AListReadStraightIntoItsArrayIsTheSameAsItsKeyedForm) {
  luasv_corpus::Numbers n(23);
  const std::string kinds[] = {"integer", "real", "escaped", "long", "bool", "keyed", "nested", "mixed", "bytes"};
  std::string positional = "x = {\n", keyed = "y = {\n";
  for (int i = 1; i <= 400; ++i) {
    const std::string& kind = kinds[n.below(std::size(kinds))];
    std::string item;
    if (kind == "integer")
      item = std::to_string(static_cast<int64_t>(n.next()));
    else if (kind == "real")
      item = std::to_string(n.below(10000)) + "." + std::to_string(n.below(100)) + "e-3";
    else if (kind == "escaped")
      item = "'a\\65\\n\\195\\169" + std::to_string(i) + "'";
    else if (kind == "long")
      item = "[==[\nline ]] " + std::to_string(i) + "]==]";
    else if (kind == "bool")
      item = n.below(3) == 0 ? "nil" : n.below(2) ? "true" : "false";
    else if (kind == "keyed")
      item = "{ [\"at\"] = " + std::to_string(i) + ", text = 'k\\200', [2.5] = 'x' }";
    else if (kind == "nested")
      item = "{ 1, { 'two', { [1] = 3, [2] = 4 } }, {} }";
    else if (kind == "mixed")
      item = "{ 'p', n = " + std::to_string(i) + " }";
    else
      item = "\"\xC3\xA9\xFF" + std::to_string(i) + "\"";
    positional += "\t" + item + ", -- [" + std::to_string(i) + "]\n";
    keyed += "\t[" + std::to_string(i) + "] = " + item + ";\n";
  }
  auto result = read_saved_variables(positional + "}\n" + keyed + "}\n");
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ((*result)["x"].size(), 400u);
  EXPECT_EQ((*result)["x"].dump(), (*result)["y"].dump());

  const std::string p = "SavedVariables line 1: ";
  const std::vector<Case> cases = {
      {"x = {1, 2, n = 3} y = {4}", R"({"x":{"1":1,"2":2,"n":3},"y":[4]})"},
      {"x = {'a\\65', {b = 1}, [3] = 'c'} y = {'d'}", R"({"x":{"1":"aA","2":{"b":1},"3":"c"},"y":["d"]})"},
      {"x = {{['\\200'] = 1}, 'e\\65'} y = {n = 'f\\66'}",
       "{\"x\":[{\"\xEF\xBF\xBD\":1},\"eA\"],\"y\":{\"n\":\"fB\"}}"},
      {"x = {1, 2, n = }", p + "unexpected character"},
      {"x = {1, 2, [{}] = 3}", p + "bad table key"},
      {"x = {1, {2, 3}, 4", p + "unterminated table"},
      {"x = {1 {2} 'a' [[b]]}", R"({"x":[1,[2],"a","b"]})"},
      {"x = {1, 2}; y = 3", p + "expected a variable name"},
      {"x = {1} x = {n = 1}", R"({"x":{"n":1}})"},
      {"x = {\n1,\n2,\nnope\n}", "SavedVariables line 4: unexpected nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.lua), c.expected) << c.lua;
}

// Freeing a read result takes every table apart, entries first, and leaves the value empty.
TEST(SavedVariablesReader, FreeingAResultEmptiesEveryTable) {
  auto result = read_saved_variables(luasv_corpus::large_file(100'000) + "List = {1, {2, {3}}, 'x'}\n");
  ASSERT_TRUE(result.ok()) << result.error();
  json part = (*result)["List"];
  free_saved_variables(part);
  EXPECT_EQ(part, json::array());
  free_saved_variables(*result);
  EXPECT_EQ(*result, json::object());
  json scalar = 5;
  free_saved_variables(scalar);
  EXPECT_EQ(scalar, 5);
}

// A double key's text has the shortest digits that read back as the key, laid out as the JSON
// writer lays out a double: wherever the writer's digits are already the shortest, the texts have
// the same shape (two shortest texts may differ in their last digit).
TEST(SavedVariablesReader, ADoubleKeyIsItsShortestRoundTripText) {
  luasv_corpus::Numbers n(11);
  size_t agreed = 0;
  for (int i = 0; i < 20'000; ++i) {
    double value;
    if (i % 2 == 0) {
      const uint64_t bits = n.next();
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value)) continue;
    } else {  // the numbers the game writes: a few decimals
      value = static_cast<double>(n.below(100'000'000)) / static_cast<double>(uint64_t{1} << n.below(20)) / 1000.0;
    }
    char lua[40];
    const auto end = std::to_chars(lua, lua + sizeof lua, value).ptr;
    auto result = read_saved_variables("x = {[" + std::string(lua, end) + "] = 1}");
    ASSERT_TRUE(result.ok()) << result.error();
    const std::string key = (*result)["x"].items().begin().key();
    double back = 0;
    ASSERT_EQ(std::from_chars(key.data(), key.data() + key.size(), back).ec, std::errc()) << key;
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << key;
    const std::string writer = json(value).dump();
    EXPECT_LE(key.size(), writer.size()) << key << " " << writer;
    if (key.size() == writer.size()) {
      const auto shape = [](std::string text) {
        for (char& c : text) c = std::isdigit(static_cast<unsigned char>(c)) ? 'd' : c;
        return text;
      };
      EXPECT_EQ(shape(key), shape(writer)) << key << " " << writer;
      ++agreed;
    }
  }
  EXPECT_GT(agreed, 15'000u);  // the layout was compared for most of them
}

// The seed corpus and the benchmark read what the generator writes: it must stay valid input.
TEST(SavedVariablesReader, ReadsTheGeneratedFilesOfTheCorpusAndTheBenchmark) {
  for (const auto& [name, text] : luasv_corpus::seed_files()) {
    auto result = read_saved_variables(text);
    EXPECT_TRUE(result.ok()) << name << ": " << (result.ok() ? "" : result.error());
    EXPECT_EQ(luasv_walk::file_outcome(text), result.ok() ? result->dump() : result.error()) << name;
  }
  const std::string big = luasv_corpus::large_file(200'000);
  ASSERT_GE(big.size(), 200'000u);
  auto result = read_saved_variables(big);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE((*result)["KelvorsQuorralBugs"]["queue"].is_object());
  EXPECT_EQ(luasv_walk::file_outcome(big), result->dump());
}

// The kept file and the tree are two readings of one text: on the corpus's files with bytes
// deleted, doubled or replaced by the bytes that steer the reader, both give the same values or
// the same error text.
TEST(SavedVariablesReader, AKeptFileAndTheTreeAgreeOnDamagedFiles) {
  static const char kBytes[] = "{}[]=,;\"'\n-.0123456789xe+\x80\xC3\xFF aZ_";
  luasv_corpus::Numbers n(36);
  std::vector<std::string> texts;
  for (const auto& [name, text] : luasv_corpus::seed_files()) texts.push_back(text);
  texts.push_back("x = {1, 2, {3, n = 4}, [5] = {}} y = {[1] = 'a', [2] = 'b'} x = {'again'}\n");
  size_t failed = 0, read = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = texts[n.below(texts.size())];
    for (uint64_t edits = 1 + n.below(3); edits > 0 && !text.empty(); --edits) {
      const size_t at = n.below(text.size());
      switch (n.below(3)) {
        case 0: text.erase(at, 1 + n.below(4)); break;
        case 1: text.insert(at, text.substr(at, 1 + n.below(8))); break;
        default: text[at] = kBytes[n.below(sizeof kBytes - 1)];
      }
    }
    auto tree = read_saved_variables(text);
    (tree.ok() ? read : failed) += 1;
    ASSERT_EQ(luasv_walk::file_outcome(text), tree.ok() ? tree->dump() : tree.error()) << text;
  }
  EXPECT_GT(read, 300u);  // both sides of the comparison were exercised
  EXPECT_GT(failed, 300u);
}

}  // namespace
}  // namespace km
