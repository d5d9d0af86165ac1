// Reads a generated catalog of thousands of mods and builds their rows, printing the time per mod,
// and compares the reading with Python's json.load on the same file (goal: under a third of it).
//
//   catalog_bench [mods]      (default 5000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "catalog/catalog.h"
#include "catalog/catalog_rows.h"
#include "catalog/formats.h"
#include "core/app_state.h"
#include "core/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int mods = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const fs::path dir = fs::temp_directory_path() / ("km-catalog-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "catalog.json";
  const std::string text = generate_catalog(mods);
  if (!km::write_file(file, text).ok()) {
    std::cerr << "cannot write " << file << "\n";
    return 1;
  }

  // Reading: best of several rounds, straight from the bytes.
  constexpr int kRounds = 7;
  double best_parse = 1e9;
  km::Catalog catalog;
  for (int round = 0; round < kRounds; ++round) {
    auto bytes = km::read_file_bytes(file);
    const auto start = Clock::now();
    auto parsed = km::parse_catalog(*bytes);
    const double took = seconds_since(start);
    if (!parsed.ok()) {
      std::cerr << "parse failed: " << parsed.error() << "\n";
      return 1;
    }
    best_parse = std::min(best_parse, took);
    catalog = std::move(parsed).value();
  }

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
    results.push_back(km::CheckedMod{release, km::Channel::Stable, std::move(mod), "1.1.0", std::nullopt});
  }
  const auto rows_start = Clock::now();
  km::CatalogReply reply = km::build_catalog_rows(state, results, {}, catalog.coming_soon);
  const std::string answer = km::catalog_reply_to_json(reply).dump();
  const double rows_took = seconds_since(rows_start);

  // Python's json.load on the same file, best of the same number of rounds.
  const fs::path python_out = dir / "python.txt";
  const std::string command = "python3 -c \"import json,sys,time\nbest=1e9\nfor _ in range(" +
                              std::to_string(kRounds) +
                              "):\n f=open(sys.argv[1],'rb')\n t=time.perf_counter()\n json.load(f)\n "
                              "best=min(best,time.perf_counter()-t)\n f.close()\nprint(best)\" '" +
                              file.string() + "' > '" + python_out.string() + "'";
  double python_parse = 0;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(python_out);
    in >> python_parse;
  }

  std::printf("catalog: %d mods, %zu bytes\n", mods, text.size());
  std::printf("parse_catalog:      %8.3f ms  (%6.2f us per mod)\n", best_parse * 1e3, best_parse * 1e6 / mods);
  std::printf("build_catalog_rows: %8.3f ms  (%6.2f us per mod, %zu answer bytes)\n", rows_took * 1e3,
              rows_took * 1e6 / mods, answer.size());
  if (python_parse > 0) {
    std::printf("python json.load:   %8.3f ms  (%6.2f us per mod)\n", python_parse * 1e3, python_parse * 1e6 / mods);
    std::printf("ratio parse_catalog / json.load: %.2f (goal: under 0.33)\n", best_parse / python_parse);
  } else {
    std::printf("python json.load:   not measured (python3 did not run)\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
