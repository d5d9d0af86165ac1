#include "core/json_read.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace km::jr {
namespace {

// A small record used to exercise the shared reading rules.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  uint32_t count = 7;
  std::vector<std::string> tags;
};

Result<Sample> parse_sample(std::string_view text) {
  Sample s;
  KM_TRY(read_document(text, [&](Source& src) {
    return read_record(src, "Sample",
                       {
                           {"name", Presence::Required, into(s.name, read_string)},
                           {"note", Presence::Optional, into(s.note, read_string)},
                           {"count", Presence::Defaulted, into(s.count, read_u32)},
                           {"tags", Presence::Defaulted, into(s.tags, read_string_list)},
                       });
  }));
  return s;
}

// Positions: line and column (from 1, in bytes) of the last byte of the token that revealed the
// problem; syntax errors point at the byte where the JSON reader stopped.
TEST(RecordReader, ErrorsCarryExactTextsAndPositions) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"name\":\"a\",\n\"name\":\"b\"}", "duplicate field `name` at line 2 column 6"},
      {"{\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"name\":\"a\",\"count\":null}", "invalid type: null, expected u32 at line 1 column 24"},
      {"{\"name\":\"a\",\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"{\"name\":\"a\",\"count\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {"{\"name\":\"a\",\"count\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"[]", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {"[\"a\",null,1,[],5]", "invalid length 5, expected struct Sample with 4 elements at line 1 column 17"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"{\"name\":\"a\"} {}", "trailing characters at line 1 column 14"},
      {"{\"name\":\"a\",\"tags\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 21"},
      // A string with escapes ends at its closing quote.
      {"{\"name\":\"a\",\"count\":\"1\\\"2\"}", "invalid type: string \"1\\\"2\", expected u32 at line 1 column 26"},
      {"{\"name\":\"a\",\n  \"count\": -12.5e-1 }",
       "invalid type: floating point `-1.25`, expected u32 at line 2 column 19"},
      // Not UTF-8: the JSON reader's own check, at the offending byte.
      {"{\"name\":\"ok\xFF\"}", "Invalid encoding in string at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto r = parse_sample(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.error) << c.doc;
  }
}

TEST(RecordReader, AcceptsBothFormsAndSkipsUnknownKeys) {
  auto obj = parse_sample("{\"x\":{\"deep\":[1,{\"a\":null}]},\"name\":\"n\",\"note\":null}\n ");
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj->name, "n");
  EXPECT_FALSE(obj->note);
  EXPECT_EQ(obj->count, 7u);

  auto arr = parse_sample("[\"n\",\"hi\",3]");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->note, "hi");
  EXPECT_EQ(arr->count, 3u);
}

TEST(RecordReader, RejectsByteOrderMarkAndBadUtf8) {
  EXPECT_FALSE(parse_sample("\xEF\xBB\xBF{\"name\":\"a\"}").ok());
  EXPECT_FALSE(parse_sample("{\"name\":\"\xFF\"}").ok());
}

TEST(RecordReader, LimitsNestingOfRecordsButNotSkippedValues) {
  std::string deep_skipped = "{\"name\":\"a\",\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(parse_sample(deep_skipped).ok());

  // A list of lists read as records: 127 levels are fine, 128 are not.
  const auto nested = [](int levels) {
    std::function<Status(Source&)> level = [&](Source& src) -> Status {
      return read_list(src, [&](Source& s) { return level(s); });
    };
    std::string doc = std::string(levels, '[') + std::string(levels, ']');
    return read_document(doc, level);
  };
  EXPECT_TRUE(nested(127).ok());
  auto too_deep = nested(128);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(RecordReader, AMillionLevelsNeverReachTheStack) {
  const std::string open(1000000, '['), close(1000000, ']');
  // Skipped under an unknown key: not limited.
  EXPECT_TRUE(parse_sample("{\"x\":" + open + close + ",\"name\":\"a\"}").ok());
  // Cut off: the JSON reader's own error where the text ends.
  auto cut = parse_sample("{\"x\":" + open);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "Invalid value at line 1 column 1000006");

  // Trees count against the limit like records, in text and in tree form.
  auto text_tree = [&] {
    json value;
    Status st = read_document(open + close, [&](Source& src) -> Status {
      KM_ASSIGN(value, read_any(src));
      return ok_status();
    });
    return st;
  }();
  ASSERT_FALSE(text_tree.ok());
  EXPECT_EQ(text_tree.error(), "recursion limit exceeded at line 1 column 128");

  json deep = json::array();
  for (int i = 1; i < 1000000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  TreeSource src(deep);
  auto tree = read_any(src);
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error(), "recursion limit exceeded");

  json shallow = json::parse(std::string(127, '[') + std::string(127, ']'));
  TreeSource shallow_src(shallow);
  EXPECT_TRUE(read_any(shallow_src).ok());
}

TEST(RecordReader, InvalidLengthNamesTheMissingFieldsPosition) {
  // Two optional fields before the required one: an empty array lacks the field at position 2.
  std::optional<std::string> a, b;
  std::string c;
  auto read = [&](std::string_view doc) {
    return read_document(doc, [&](Source& src) {
      return read_record(src, "Late",
                         {
                             {"a", Presence::Optional, into(a, read_string)},
                             {"b", Presence::Defaulted, into(b, read_string)},
                             {"c", Presence::Required, into(c, read_string)},
                         });
    });
  };
  EXPECT_EQ(read("[]").error(), "invalid length 2, expected struct Late with 3 elements at line 1 column 2");
  EXPECT_EQ(read("[null]").error(), "invalid length 2, expected struct Late with 3 elements at line 1 column 6");
  EXPECT_TRUE(read("[null,\"b\",\"c\"]").ok());
}

TEST(RecordReader, TreeSourceReadsTheSameRecordsWithoutPositions) {
  Sample s;
  json tree = json::parse(R"({"name":"t","tags":["a","b"]})");
  TreeSource src(tree);
  Status st = read_record(src, "Sample",
                          {
                              {"name", Presence::Required, into(s.name, read_string)},
                              {"note", Presence::Optional, into(s.note, read_string)},
                              {"count", Presence::Defaulted, into(s.count, read_u32)},
                              {"tags", Presence::Defaulted, into(s.tags, read_string_list)},
                          });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));

  json missing = json::object();
  TreeSource src2(missing);
  Sample t;
  Status st2 = read_record(src2, "Sample", {{"name", Presence::Required, into(t.name, read_string)}});
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error(), "missing field `name`");
}

TEST(RecordReader, ReadAnyKeepsTheLastOfARepeatedMember) {
  TextSource src(R"({"b":1,"a":[true,-2,1.5],"b":"last"})");
  auto v = read_any(src);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), R"({"a":[true,-2,1.5],"b":"last"})");
}

// Numbers are converted exactly and safely, whatever their length: a few hundred zeros after the
// point once read past the JSON reader's own table of powers of ten and crashed every document.
TEST(RecordReader, NumbersOfAnyLengthReadExactlyOrAsTooBig) {
  const std::string zeros(700, '0');
  struct Case {
    std::string doc;
    std::string dump;
  };
  const Case read[] = {
      {"[0." + zeros + "1, -0." + zeros + "5, 1e-400, 5e-324]", "[0.0,-0.0,0.0,5e-324]"},
      {"[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
       "[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18]"},
      {"[-0, 0, 1.5, 1E2, 2e+1, 123456789012345678901234567890]", "[0,0,1.5,100.0,20.0,1.2345678901234568e+29]"},
      {"[0." + zeros + "1e750]", "[1e+49]"},
  };
  for (const Case& c : read) {
    TextSource src(c.doc);
    auto v = read_any(src);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->dump(), c.dump);
  }
  const std::pair<std::string, std::string> too_big[] = {
      {"[1, 1e400]", "Number too big to be stored in double at line 1 column 5"},
      {"[\n-1" + zeros + "]", "Number too big to be stored in double at line 2 column 1"},
  };
  for (const auto& [doc, error] : too_big) {
    TextSource src(doc);
    auto v = read_any(src);
    ASSERT_FALSE(v.ok()) << doc;
    EXPECT_EQ(v.error(), error);
  }
}

// The quick scan and RapidJSON's reader must give the same tape, value end and error for every
// text: the quick scan reads the plain ones, and gives up on the rest so that the library reports
// them in its own words.
TEST(TextSource, QuickScanGivesTheLibrarysTapeOrLeavesTheTextToIt) {
  const std::string long_text(40, 'a');
  struct Case {
    std::string doc;
    bool plain;  // the quick scan reads it
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{},"d":[],"e":"x"})", true},
      {" \t\r\n[ 1 , -2 , 0 , -0 , 1.5 , -0.25 , 18446744073709551615 , 18446744073709551616 ] \n", true},
      {"[-9223372036854775808, -9223372036854775809, 123456789012345678901234567890]", true},
      {R"({"k" : { "nested" : [ [ ], { }, [ [ "deep" ] ] ] } })", true},
      {R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20AC\ud83d\ude00", "\u0000"])", true},
      {"[\"" + long_text + "\\n" + long_text + "\", \"" + long_text + "\u00e9" + long_text + "\"]", true},
      {"[\"" + long_text + "\", \"é€😀\", \"" + long_text + "é\"]", true},
      {"\"top\"", true},
      {"42", true},
      {"true", true},
      {R"({"a":1} trailing)", true},  // the value ends; what follows is for finish()
      // Left to the library: what the quick scan does not read, then every error.
      {"[1e5, 2E-3, 1.5e+2]", false},
      {"[1e400]", false},
      {R"(["\ud83d"])", false},
      {R"(["\ude00"])", false},
      {R"(["\ud83d\u0041"])", false},
      {R"(["\ud83dx"])", false},
      {R"(["\x"])", false},
      {R"(["\u12"])", false},
      {R"(["\u12G4"])", false},
      {"[\"a\x01\"]", false},
      {"[\"" + long_text + "\x1f\"]", false},
      {std::string("[\"a\0b\"]", 7), false},
      {"[\"\xC0\xAF\"]", false},
      {"[\"\xED\xA0\x80\"]", false},
      {"[\"\xE2\x82\"]", false},
      {"[\"\xF0", false},  // the text ends inside a sequence
      {"[\"\xE8\x80", false},
      {"[\"" + long_text + "\xFF\"]", false},
      {"\xEF\xBB\xBF{}", false},
      {"[\"unterminated", false},
      {"[\"" + long_text, false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {"[1 2]", false},
      {"[tru]", false},
      {"[truex]", false},
      {"[nul", false},
      {"[", false},
      {"{", false},
      {"[[]", false},
      {"]", false},
      {"", false},
      {"   ", false},
      {"[NaN]", false},
  };
  for (const Case& c : cases) {
    TextSource quick(c.doc), library(c.doc, TextSource::Reader::LibraryOnly);
    EXPECT_EQ(quick.read_quickly(), c.plain) << c.doc;
    EXPECT_EQ(quick.tape_listing(), library.tape_listing()) << c.doc;
  }
}

// Large documents have tapes in mappings of their own, one of which is kept for the next large
// document: a tape that outgrows its first guess, two large sources alive at once, and a later
// source on the kept mapping (holding an earlier tape's entries) must all read every token.
TEST(TextSource, LargeDocumentsReadWholeOnTheirOwnTapes) {
  // Two bytes a token, four times the first guess: the tape grows from the heap into a mapping.
  const auto dense = [](size_t count, char digit) {
    std::string doc = "[";
    for (size_t i = 0; i < count; ++i) (doc += i ? "," : "") += digit;
    return doc + "]";
  };
  // Long strings, each with an escape: a mapping from the start, decoded strings beside it.
  const auto strings = [](size_t count) {
    std::string doc = "[";
    for (size_t i = 0; i < count; ++i) doc += (i ? ",\"" : "\"") + std::to_string(i) + std::string(40, 'x') + "\\n\"";
    return doc + "]";
  };
  // Reads the values first: a tape that lost entries fails here, before its listing is written.
  const auto check = [](const std::string& doc, size_t count, const std::string& last) {
    std::vector<std::string> texts;
    std::vector<uint64_t> numbers;
    const bool numeric = doc[1] != '"';
    ASSERT_TRUE(read_document(doc, [&](Source& src) {
                  return numeric ? read_list_into(src, numbers, read_u64) : read_list_into(src, texts, read_string);
                }).ok());
    if (numeric) {
      ASSERT_EQ(numbers.size(), count);
      EXPECT_TRUE(std::all_of(numbers.begin(), numbers.end(), [&](uint64_t n) { return std::to_string(n) == last; }));
    } else {
      ASSERT_EQ(texts.size(), count);
      EXPECT_EQ(texts.front(), "0" + std::string(40, 'x') + "\n");
      EXPECT_EQ(texts.back(), last);
    }
    TextSource quick(doc), library(doc, TextSource::Reader::LibraryOnly);
    EXPECT_TRUE(quick.read_quickly());
    EXPECT_EQ(quick.tape_listing(), library.tape_listing());
    EXPECT_TRUE(quick.finish().ok());
  };
  const std::string first_doc = dense(400'000, '1'), second_doc = strings(60'000), third_doc = dense(300'000, '2');
  {
    TextSource first(first_doc);  // alive while the next ones are read
    check(second_doc, 60'000, "59999" + std::string(40, 'x') + "\n");
    check(first_doc, 400'000, "1");
  }
  check(third_doc, 300'000, "2");  // on a kept mapping
}

// Strings the quick scan decodes live apart from the document; every reader still sees them.
TEST(TextSource, DecodedStringsReadLikeAnyOther) {
  std::vector<std::string> tags;
  ASSERT_TRUE(read_document(R"(["plain", "tab\there", "\u00e9t\u00e9", "plain again"])", [&](Source& src) {
                return read_list_into(src, tags, read_string);
              }).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"plain", "tab\there", "été", "plain again"}));
  auto bad = parse_sample(R"({"name":"a\nb","count":"x\ty"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: string \"x\ty\", expected u32 at line 1 column 29");
}

}  // namespace
}  // namespace km::jr

namespace km::jr {
namespace {

// The syntax error a text ends with, or "" when it reads whole.
std::string text_error(std::string_view text, TextSource::Reader reader) {
  TextSource src(text, reader);
  for (;;) {
    auto token = src.peek();
    if (!token.ok()) return token.error();
    if (token->kind == Tok::End) break;
    src.consume();
  }
  Status end = src.finish();
  return end.ok() ? "" : end.error();
}

// A raw byte below 0x20 inside a string is refused wherever it stands: after any number of plain
// bytes (RapidJSON's reader scans long strings in aligned blocks), in a key, in a text that takes
// the library's reader (an exponent) and in one that takes its encoding check (a byte that is not
// UTF-8 further on). The error is the reader's own at that byte: NUL ends the string's text.
TEST(TextSource, RefusesEveryRawControlByteInAStringWhereverItStands) {
  struct Shape {
    const char* label;
    std::string before;  // up to the string's first byte
    std::string after;   // from the closing quote
  };
  const Shape shapes[] = {
      {"element", "[\"", "\"]"},
      {"key", "{\"", "\":1}"},
      {"after an exponent", "[1e5,\"", "\"]"},
      {"before a byte that is not UTF-8", "[\"", "\",\"\xFF\"]"},
      {"on a later line", "{\n\"k\":\n \"", "\"}"},
  };
  for (const Shape& shape : shapes) {
    for (int byte = 0; byte < 0x20; ++byte) {
      for (size_t position = 0; position <= 40; ++position) {
        const std::string text = shape.before + std::string(position, 'x') + static_cast<char>(byte) + shape.after;
        const size_t offset = shape.before.size() + position;
        const size_t last_break = shape.before.rfind('\n');
        const size_t line_start = last_break == std::string::npos ? 0 : last_break + 1;
        const size_t line = 1 + static_cast<size_t>(std::count(shape.before.begin(), shape.before.end(), '\n'));
        const std::string expected = std::string(byte == 0 ? "Missing a closing quotation mark in string"
                                                           : "Invalid escape character in string") +
                                     " at line " + std::to_string(line) + " column " +
                                     std::to_string(offset - line_start + 1);
        for (auto reader : {TextSource::Reader::Quick, TextSource::Reader::LibraryOnly}) {
          ASSERT_EQ(text_error(text, reader), expected)
              << shape.label << ", byte " << byte << " at " << position
              << (reader == TextSource::Reader::Quick ? ", quick" : ", library");
        }
      }
    }
  }
}

// Surrogate halves: only a high half followed by the escape of a low half is a character. A low
// half without a high half before it is refused exactly as a high half without a low half after
// it, at its own backslash; whatever comes first in the text is the error answered.
TEST(TextSource, SurrogateHalvesReadOnlyAsWholePairs) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
    std::string value;  // the first string, when it reads
  };
  const Case cases[] = {
      {R"(["\uD800\uDC00"])", "", "\xF0\x90\x80\x80"},
      {R"(["\uDBFF\uDFFF"])", "", "\xF4\x8F\xBF\xBF"},
      {R"(["\ud83d\ude00 ok"])", "", "\xF0\x9F\x98\x80 ok"},
      {R"(["\\uDC00"])", "", "\\uDC00"},
      {R"(["\uD800"])", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"(["\uDBFF"])", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"(["\uDC00"])", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"(["\uDFFF"])", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"(["ab\udc00cd"])", "The surrogate pair in string is invalid at line 1 column 5", ""},
      {R"(["\uD800\uD800"])", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"(["\uDC00\uD800"])", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"(["\uDC00\uDC00"])", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"(["\uD800\uDC00\uDC00"])", "The surrogate pair in string is invalid at line 1 column 15", ""},
      {R"(["\uDC00\u12"])", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"(["\uDC00)", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {"[\"\\uDC00\xFF\"]", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {R"({"\uDC00":1})", "The surrogate pair in string is invalid at line 1 column 3", ""},
      {"[\"x\",\n 1e5, \"\\uDC00\"]", "The surrogate pair in string is invalid at line 2 column 8", ""},
      // An earlier error stays the error; one outside the value is for the end.
      {"[\"a\x01\\uDC00\"]", "Invalid escape character in string at line 1 column 4", ""},
      {R"(["\q\uDC00"])", "Invalid escape character in string at line 1 column 3", ""},
      {R"([1\uDC00])", "Missing a comma or ']' after an array element at line 1 column 3", ""},
      {R"("a" "\uDC00")", "trailing characters at line 1 column 5", ""},
  };
  for (const Case& c : cases) {
    for (auto reader : {TextSource::Reader::Quick, TextSource::Reader::LibraryOnly}) {
      EXPECT_EQ(text_error(c.text, reader), c.error) << c.text;
    }
    if (!c.error.empty()) continue;
    // Read, written back as JSON text and read again: the same bytes.
    std::vector<std::string> first;
    ASSERT_TRUE(read_document(c.text, [&](Source& src) { return read_list_into(src, first, read_string); }).ok());
    ASSERT_EQ(first.front(), c.value) << c.text;
    const std::string written = ordered_json(first).dump();
    std::vector<std::string> again;
    ASSERT_TRUE(read_document(written, [&](Source& src) { return read_list_into(src, again, read_string); }).ok());
    EXPECT_EQ(again, first) << c.text;
  }
}

}  // namespace
}  // namespace km::jr
