#include "game/game_flavor.h"

#include <gtest/gtest.h>

#include "game_test_support.h"

namespace km {
namespace {

using game_test::fill;
using game_test::TempDir;
using game_test::write_text;

constexpr std::string_view kHeader = "Branch!STRING:0|Version!STRING:0|Product!STRING:0\n";

struct InspectionCase {
  const char* name;
  const char* folder;                      // the flavor folder's name inside the install folder
  std::optional<std::string> flavor_info;  // .flavor.info in the flavor folder
  std::optional<std::string> build_info;   // .build.info in the install folder
  const char* expected;                    // compact JSON, "@" standing for the folder's path
};

std::string table_with(std::string_view row) { return std::string(kHeader) + std::string(row) + "\n"; }

const InspectionCase kInspectionCases[] = {
    {"classic_era_confirmed", "_classic_era_", "Flavor!STRING:0\nwow_classic_era\n",
     "Branch!STRING:0|Version!STRING:0|Product!STRING:0\nus|1.15.2.12345|wow_classic_era\n",
     R"({"path":"@","game":"classic_era","confirmed":true,"product":"wow_classic_era","version":"1.15.2.12345","interface":11502})"},
    {"forever_range", "_anniversary_", "wow_anniversary\n", table_with("us|1.60.3.1|wow_anniversary"),
     R"({"path":"@","game":"forever","confirmed":true,"product":"wow_anniversary","version":"1.60.3.1","interface":16003})"},
    {"retail_range", "_anniversary_", "wow_anniversary\n", table_with("us|11.0.2.1|wow_anniversary"),
     R"({"path":"@","game":"retail","confirmed":true,"product":"wow_anniversary","version":"11.0.2.1","interface":110002})"},
    {"classic_range", "_anniversary_", "wow_anniversary\n", table_with("us|2.5.4|wow_anniversary"),
     R"({"path":"@","game":"classic","confirmed":true,"product":"wow_anniversary","version":"2.5.4","interface":20504})"},
    {"gap_between_ranges_is_unknown_but_confirmed", "_classic_beta_", "wow_anniversary\n",
     table_with("us|1.20.0|wow_anniversary"),
     R"({"path":"@","game":"unknown","confirmed":true,"product":"wow_anniversary","version":"1.20.0","interface":12000})"},
    {"missing_patch_counts_zero", "_x_", "wow_x\n", table_with("us|1.15|wow_x"),
     R"({"path":"@","game":"classic_era","confirmed":true,"product":"wow_x","version":"1.15","interface":11500})"},
    {"unreadable_patch_counts_zero", "_x_", "wow_x\n", table_with("us|1.15.x|wow_x"),
     R"({"path":"@","game":"classic_era","confirmed":true,"product":"wow_x","version":"1.15.x","interface":11500})"},
    {"plus_signs_read", "_x_", "wow_x\n", table_with("us|+1.+15.2|wow_x"),
     R"({"path":"@","game":"classic_era","confirmed":true,"product":"wow_x","version":"+1.+15.2","interface":11502})"},
    {"unreadable_minor_falls_back_keeping_version", "_classic_beta_", "wow_x\n", table_with("us|1.x.2|wow_x"),
     R"({"path":"@","game":"forever","confirmed":false,"product":"wow_x","version":"1.x.2","interface":null})"},
    {"minus_sign_does_not_read", "_x_", "wow_x\n", table_with("us|-1.15.2|wow_x"),
     R"({"path":"@","game":"unknown","confirmed":false,"product":"wow_x","version":"-1.15.2","interface":null})"},
    {"part_above_u32_does_not_read", "_x_", "wow_x\n", table_with("us|4294967296.1.0|wow_x"),
     R"({"path":"@","game":"unknown","confirmed":false,"product":"wow_x","version":"4294967296.1.0","interface":null})"},
    // 429497 * 10000 = 4294970000, which wraps to 2704.
    {"interface_wraps_around", "_x_", "wow_x\n", table_with("us|429497.0.0|wow_x"),
     R"({"path":"@","game":"unknown","confirmed":true,"product":"wow_x","version":"429497.0.0","interface":2704})"},
    {"first_matching_row_decides_even_when_empty", "_classic_era_", "wow_x\n",
     std::string(kHeader) + "us||wow_x\neu|1.60.1|wow_x\n",
     R"({"path":"@","game":"classic_era","confirmed":false,"product":"wow_x","version":null,"interface":null})"},
    {"product_cell_is_not_trimmed", "_x_", "wow_x\n", table_with("us|1.60.1|wow_x "),
     R"({"path":"@","game":"unknown","confirmed":false,"product":"wow_x","version":null,"interface":null})"},
    {"header_cell_is_not_trimmed", "_x_", "wow_x\n",
     "Branch!STRING:0| Version!STRING:0|Product!STRING:0\nus|1.60.1|wow_x\n",
     R"({"path":"@","game":"unknown","confirmed":false,"product":"wow_x","version":null,"interface":null})"},
    {"row_without_version_cell", "_x_", "wow_x\n", "Product!STRING:0|Version!STRING:0\nwow_x\n",
     R"({"path":"@","game":"unknown","confirmed":false,"product":"wow_x","version":null,"interface":null})"},
    {"crlf_lines_and_blank_lines", "_x_", "\r\n  \t\r\nFlavor!STRING:0\r\n  wow_x \r\n",
     "\r\nBranch!STRING:0|Version!STRING:0|Product!STRING:0\r\n\r\nus|1.60.1|wow_x\r\n",
     R"({"path":"@","game":"forever","confirmed":true,"product":"wow_x","version":"1.60.1","interface":16001})"},
    {"unicode_white_space_trimmed_from_tag", "_x_", "\xC2\xA0wow_classic\xE3\x80\x80\n", std::nullopt,
     R"({"path":"@","game":"classic","confirmed":false,"product":"wow_classic","version":null,"interface":null})"},
    {"no_flavor_info_beta_name", "_classic_beta_", std::nullopt, table_with("us|1.15.2|wow_classic_era"),
     R"({"path":"@","game":"forever","confirmed":false,"product":null,"version":null,"interface":null})"},
    {"name_compared_in_lower_case", "_Classic_Era_", std::nullopt, std::nullopt,
     R"({"path":"@","game":"classic_era","confirmed":false,"product":null,"version":null,"interface":null})"},
    {"retail_name_beats_classic_tag", "_retail_", "wow_classic\n", std::nullopt,
     R"({"path":"@","game":"retail","confirmed":false,"product":"wow_classic","version":null,"interface":null})"},
    {"retail_tag_beats_forever_name", "_forever_", "wow\n", std::nullopt,
     R"({"path":"@","game":"retail","confirmed":false,"product":"wow","version":null,"interface":null})"},
    {"forever_in_tag", "_ptr_", "wow_forever_test\n", std::nullopt,
     R"({"path":"@","game":"forever","confirmed":false,"product":"wow_forever_test","version":null,"interface":null})"},
    {"tag_in_capitals_matches_nothing", "_ptr_", "WOW\n", std::nullopt,
     R"({"path":"@","game":"unknown","confirmed":false,"product":"WOW","version":null,"interface":null})"},
    {"only_header_lines_give_no_tag", "_x_", "Flavor!STRING:0\nTag!HEX:16\n", table_with("us|1.60.1|"),
     R"({"path":"@","game":"unknown","confirmed":false,"product":null,"version":null,"interface":null})"},
    {"flavor_info_not_utf8", "_x_", "wow_\xFF\n", table_with("us|1.60.1|wow_\xFF"),
     R"({"path":"@","game":"unknown","confirmed":false,"product":null,"version":null,"interface":null})"},
    {"build_info_not_utf8", "_x_", "wow_x\n", table_with("us|1.60.1|wow_x\xFF"),
     R"({"path":"@","game":"unknown","confirmed":false,"product":"wow_x","version":null,"interface":null})"},
};

class InspectionTable : public ::testing::TestWithParam<InspectionCase> {};

TEST_P(InspectionTable, WritesTheCandidate) {
  const InspectionCase& c = GetParam();
  TempDir tmp;
  const auto install = tmp.path() / "World of Warcraft";
  const auto folder = install / c.folder;
  game_test::make_dirs(folder);
  if (c.flavor_info) write_text(folder / ".flavor.info", *c.flavor_info);
  if (c.build_info) write_text(install / ".build.info", *c.build_info);

  EXPECT_EQ(game_candidate_to_json(inspect_game_folder(folder)).dump(), fill(c.expected, folder.string()));
}

INSTANTIATE_TEST_SUITE_P(GameFlavor, InspectionTable, ::testing::ValuesIn(kInspectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GameFlavor, MissingFolderInspectsByItsNameAlone) {
  EXPECT_EQ(
      game_candidate_to_json(inspect_game_folder("/nowhere/at/all/_classic_beta_")).dump(),
      R"({"path":"/nowhere/at/all/_classic_beta_","game":"forever","confirmed":false,"product":null,"version":null,"interface":null})");
  // No last component: no name, so nothing to fall back on.
  EXPECT_EQ(inspect_game_folder("/").game, GameFlavor::Unknown);
}

TEST(GameFlavor, NamesOfTheFlavors) {
  const std::pair<GameFlavor, std::pair<std::string_view, std::string_view>> names[] = {
      {GameFlavor::Forever, {"forever", "Forever"}},           {GameFlavor::Retail, {"retail", "Retail"}},
      {GameFlavor::ClassicEra, {"classic_era", "ClassicEra"}}, {GameFlavor::Classic, {"classic", "Classic"}},
      {GameFlavor::Unknown, {"unknown", "Unknown"}},
  };
  for (const auto& [flavor, texts] : names) {
    EXPECT_EQ(game_flavor_json_text(flavor), texts.first);
    EXPECT_EQ(game_flavor_display_name(flavor), texts.second);
  }
}

TEST(GameFlavor, InterfaceRangeBounds) {
  const std::pair<uint32_t, GameFlavor> bounds[] = {
      {9999, GameFlavor::Unknown},       {10000, GameFlavor::ClassicEra}, {11999, GameFlavor::ClassicEra},
      {12000, GameFlavor::Unknown},      {15999, GameFlavor::Unknown},    {16000, GameFlavor::Forever},
      {16999, GameFlavor::Forever},      {17000, GameFlavor::Unknown},    {19999, GameFlavor::Unknown},
      {20000, GameFlavor::Classic},      {99999, GameFlavor::Classic},    {100000, GameFlavor::Retail},
      {4294967295u, GameFlavor::Retail},
  };
  for (const auto& [number, flavor] : bounds) EXPECT_EQ(flavor_from_interface(number), flavor) << number;
}

}  // namespace
}  // namespace km
