// The catalog side of the catalog pair (bench/pairs.py sets our record reader against RapidJSON's
// DOM parse and Python's json.loads of the same file). Each mode reads the file untimed, then times
// the first parse of the process, then WARM more parses in the same process, and prints
// first=SECONDS warm=SECONDS (the median of the warm parses; 0 without them).
//
//   catalog_bench make FILE [MODS]        writes a generated catalog (default 5,000 mods)
//   catalog_bench ours FILE [WARM]        parse_catalog, every record check
//   catalog_bench rapidjson FILE [WARM]   RapidJSON's DOM parse
//   catalog_bench rows FILE WORK [WARM]   the rows and the reply text the page receives, for a game
//                                         folder under WORK where every tenth mod is installed and
//                                         every mod has a chosen release (the parse is not timed)
//
// Freeing what was built is not timed; the whole process, which bench/pairs.py times, includes it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "app/program_state.h"
#include "bench/bench_driver.h"
#include "catalog/catalog.h"
#include "catalog/catalog_documents.h"
#include "catalog/catalog_rows.h"
#include "core/allocator_tuning.h"
#include "core/files.h"

namespace fs = std::filesystem;
using km::bench::Clock;
using km::bench::fail;
using km::bench::seconds_since;

namespace {

std::string generate_catalog(int mods) {
  std::ostringstream out;
  out << "{\"schema\":1,\"updated\":\"2024-05-01\",\"mods\":[\n";
  for (int i = 0; i < mods; ++i) {
    const std::string id = "Mod" + std::to_string(i);
    if (i) out << ",\n";
    out << "{\"id\":\"" << id << "\",\"name\":\"Mod number " << i
        << "\",\"description\":\"A mod that does useful things for the player, with a longer paragraph of text "
           "describing what it changes in the game interface.\",\"icon\":\"https://mods.example.com/"
        << id << "/icon.png\",\"latest\":\"https://mods.example.com/" << id
        << "/latest.json\",\"latest_beta\":null,\"folders\":[\"" << id << "\",\"" << id << "_Options\"],\"toc\":\""
        << id << "\",\"homepage\":\"https://example.com/" << id << "\",\"keep\":[\"" << id
        << "/Settings.lua\"],\"folder_patterns\":[\"" << id << "_Extra*\"],\"bugs\":{\"file\":\"" << id
        << ".lua\",\"var\":\"" << id << "Bugs\",\"ledger\":null},\"seed_files\":{\"" << id
        << "/Seed.lua\":\"-- seed\\nreturn {}\\n\"}}";
  }
  out << "\n],\"coming_soon\":{\"title\":\"Next\",\"icon\":\"https://mods.example.com/next.png\"}}\n";
  return out.str();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Times `parse` once, then `warm` times more, and prints the figures. What a parse answers is
// freed after its time is taken.
template <typename Parse>
void time_parses(int warm, Parse parse) {
  const auto once = [&parse] {
    const auto start = Clock::now();
    const auto kept = parse();
    return seconds_since(start);
  };
  const double first = once();
  std::vector<double> warm_runs;
  for (int i = 0; i < warm; ++i) warm_runs.push_back(once());
  std::printf("first=%.6f warm=%.6f\n", first, median(warm_runs));
}

std::string read_or_fail(const char* path) {
  auto bytes = km::read_file_bytes(path);
  if (!bytes.ok()) fail(std::string("cannot read ") + path + ": " + bytes.error());
  return std::move(bytes).value();
}

// The rows of every mod of the catalog, every tenth installed under `work`/game.
void time_rows(const km::Catalog& catalog, const fs::path& work, int warm) {
  km::ProgramState program;
  km::AppState& state = program.core;
  state.data_dir = work / "data";
  const fs::path game = work / "game";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(state.data_dir);
  fs::create_directories(game / "Interface" / "AddOns");
  state.settings.game_dir = game.string();
  std::vector<km::CheckedMod> results;
  for (size_t i = 0; i < catalog.mods.size(); ++i) {
    km::CatalogMod mod = km::checked_catalog_mod(km::merge_folder_patterns(catalog.mods[i])).value();
    const std::string& id = mod.id.str();
    if (i % 10 == 0) {
      const fs::path folder = game / "Interface" / "AddOns" / id;
      fs::create_directories(folder);
      (void)km::write_file(folder / (id + ".toc"), "## Version: 1.0.0\n");
    }
    km::Latest release;
    release.version = "1.1.0";
    release.url = "https://mods.example.com/" + id + "/1.1.0.zip";
    release.sha256 = std::string(64, 'a');
    release.optional = {{id + "_Options", "Options"}};
    results.push_back(km::CheckedMod{std::make_shared<const km::Latest>(std::move(release)), km::Channel::Stable,
                                     std::move(mod), "1.1.0", std::nullopt});
  }
  size_t answer_bytes = 0;
  time_parses(warm, [&] {
    km::CatalogReply reply = km::build_catalog_rows(state, program.catalog, results, {}, catalog.coming_soon);
    std::string answer = km::catalog_reply_to_text(reply);  // as the command answers the page
    answer_bytes = answer.size();
    return std::make_pair(std::move(reply), std::move(answer));
  });
  std::printf("mods=%zu answer_bytes=%zu\n", catalog.mods.size(), answer_bytes);
  fs::remove_all(work, ec);
}

}  // namespace

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc > 2) {
    const int mods = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5000;
    const std::string text = generate_catalog(mods);
    if (!km::write_file(argv[2], text).ok()) fail(std::string("cannot write ") + argv[2]);
    std::printf("mods=%d bytes=%zu\n", mods, text.size());
    return 0;
  }
  if (mode == "ours" && argc > 2) {
    const std::string bytes = read_or_fail(argv[2]);
    size_t mods = 0;
    time_parses(argc > 3 ? std::atoi(argv[3]) : 0, [&] {
      auto parsed = km::parse_catalog(bytes);
      if (!parsed.ok()) fail("parse_catalog refused the catalog: " + parsed.error());
      mods = parsed->mods.size();
      return parsed;
    });
    std::printf("mods=%zu\n", mods);
    return 0;
  }
  if (mode == "rapidjson" && argc > 2) {
    const std::string bytes = read_or_fail(argv[2]);
    time_parses(argc > 3 ? std::atoi(argv[3]) : 0, [&] {
      auto document = std::make_unique<rapidjson::Document>();
      document->Parse(bytes.data(), bytes.size());
      if (document->HasParseError()) fail("RapidJSON could not parse the catalog");
      return document;
    });
    return 0;
  }
  if (mode == "rows" && argc > 3) {
    auto parsed = km::parse_catalog(read_or_fail(argv[2]));
    if (!parsed.ok()) fail("parse_catalog refused the catalog: " + parsed.error());
    time_rows(*parsed, argv[3], argc > 4 ? std::atoi(argv[4]) : 0);
    return 0;
  }
  std::fprintf(stderr,
               "usage: catalog_bench make FILE [MODS] | ours FILE [WARM] | rapidjson FILE [WARM] | "
               "rows FILE WORK [WARM]\n");
  return 2;
}
