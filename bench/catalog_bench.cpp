// Reads a generated catalog of thousands of mods with every record check and compares the time
// with RapidJSON's DOM parse of the same bytes (goal: at most 1.3 times) and with Python's
// json.loads of them (goal: at most 0.33 times); then builds the catalog's rows and reply.
//
//   catalog_bench [mods] [runs]      (defaults 5000 and 9; at least 5 runs)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "catalog/catalog.h"
#include "catalog/catalog_rows.h"
#include "catalog/formats.h"
#include "core/app_state.h"
#include "core/memory.h"
#include "core/text.h"
#include "bench/bench_stats.h"

namespace fs = std::filesystem;
using km::bench::Clock;
using km::bench::Runs;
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

// Python's json.loads of the file's bytes, once per run, in one process; the times of the runs.
std::vector<double> python_runs(const fs::path& file, const fs::path& out, int runs) {
  const std::string command = "python3 -c \"import json,sys,time\ndata=open(sys.argv[1],'rb').read()\nfor _ in range(" +
                              std::to_string(runs) +
                              "):\n t=time.perf_counter()\n json.loads(data)\n print(time.perf_counter()-t)\" '" +
                              file.string() + "' > '" + out.string() + "'";
  std::vector<double> times;
  if (std::system(command.c_str()) != 0) return times;
  std::ifstream in(out);
  for (double t; in >> t;) times.push_back(t);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const int mods = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 9;
  const fs::path dir = fs::temp_directory_path() / ("km-catalog-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "catalog.json";
  const std::string text = generate_catalog(mods);
  if (!km::write_file(file, text).ok()) {
    std::cerr << "cannot write " << file << "\n";
    return 1;
  }
  auto bytes = km::read_file_bytes(file);
  if (!bytes.ok() || *bytes != text) {
    std::cerr << "cannot read " << file << " back\n";
    return 1;
  }

  // The record reader and RapidJSON's DOM parse of the same bytes, run after run in turn so that
  // both see the same machine load. Only the parse is timed; freeing the results is not.
  Runs ours{"parse_catalog"}, dom{"RapidJSON DOM parse"};
  km::Catalog catalog;
  for (int run = 0; run < runs; ++run) {
    {
      auto start = Clock::now();
      rapidjson::Document document;
      document.Parse(bytes->data(), bytes->size());
      dom.seconds.push_back(seconds_since(start));
      if (document.HasParseError()) {
        std::cerr << "RapidJSON could not parse the catalog\n";
        return 1;
      }
    }
    auto start = Clock::now();
    auto parsed = km::parse_catalog(*bytes);
    ours.seconds.push_back(seconds_since(start));
    if (!parsed.ok()) {
      std::cerr << "parse failed: " << parsed.error() << "\n";
      return 1;
    }
    catalog = std::move(parsed).value();
  }
  Runs python{"Python json.loads"};
  python.seconds = python_runs(file, dir / "python.txt", runs);

  // Rows: a game folder where every tenth mod is installed, every mod with a chosen release.
  km::AppState state;
  state.data_dir = dir / "data";
  const fs::path game = dir / "game";
  fs::create_directories(state.data_dir);
  fs::create_directories(game / "Interface" / "AddOns");
  state.settings.game_dir = game.string();
  std::vector<km::CheckedMod> results;
  for (size_t i = 0; i < catalog.mods.size(); ++i) {
    km::CatalogMod mod = km::merge_folder_patterns(catalog.mods[i]);
    if (i % 10 == 0) {
      const fs::path folder = game / "Interface" / "AddOns" / mod.id;
      fs::create_directories(folder);
      (void)km::write_file(folder / (mod.id + ".toc"), "## Version: 1.0.0\n");
    }
    km::Latest release;
    release.version = "1.1.0";
    release.url = "https://mods.example.com/" + mod.id + "/1.1.0.zip";
    release.sha256 = std::string(64, 'a');
    release.optional = {{mod.id + "_Options", "Options"}};
    results.push_back(km::CheckedMod{std::make_shared<const km::Latest>(std::move(release)), km::Channel::Stable,
                                     std::move(mod), "1.1.0", std::nullopt});
  }
  Runs rows{"build_catalog_rows + reply text"};
  size_t answer_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    km::CatalogReply reply = km::build_catalog_rows(state, results, {}, catalog.coming_soon);
    const std::string answer = km::catalog_reply_to_text(reply);  // as the command answers the page
    rows.seconds.push_back(seconds_since(start));
    answer_bytes = answer.size();
  }

  std::printf("catalog: %d mods, %zu bytes; every record check of the catalog reader\n", mods, text.size());
  km::bench::print_runs(ours);
  km::bench::print_runs(dom);
  if (python.seconds.empty())
    std::printf("Python json.loads: not measured (python3 did not run)\n");
  else
    km::bench::print_runs(python);
  km::bench::print_runs(rows);
  std::printf("(rows: %.2f us per mod, %zu answer bytes)\n", rows.median() * 1e6 / mods, answer_bytes);
  km::bench::print_ratio(ours, dom, 1.3);
  km::bench::print_ratio(ours, python, 0.33);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
