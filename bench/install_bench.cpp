// Installs a large add-on zip (thousands of files, about 100 MB unpacked) with install_from_zip and
// times it beside `sha256sum` + `unzip -q` of the same zip onto the same disk. The goal is a ratio of
// at most 1.1: the checksum and the unpacking dominate, and the folders reach AddOns by rename.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "addons/install.h"
#include "addons/zip_extract.h"
#include "core/text.h"
#include "tests/addons/zip_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 8;
constexpr int kFilesPerFolder = 500;
constexpr size_t kFileSize = 25000;

std::string make_text(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"local ", "function ", "end\n", "return ", "self.", "frame ", "if ", "then ",
                                 "nil ", "true ", "-- ", "table.insert(", ") ", "= ", "for i = 1, n do\n"};
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    out += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    if (rng() % 7 == 0) out += std::to_string(rng());
  }
  out.resize(size);
  return out;
}

std::string build_zip(std::vector<std::string>& folders) {
  std::mt19937 rng(42);
  std::vector<km::testing::ZipEntry> entries;
  entries.reserve(kFolders * kFilesPerFolder + kFolders);
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = "BenchAddon" + std::string(1, static_cast<char>('A' + f));
    folders.push_back(folder);
    // Stored: a toc this small does not get smaller by deflate.
    entries.push_back(km::testing::ZipEntry::file(folder + "/" + folder + ".toc",
                                                  "## Version: 1.0\n## Title: " + folder + "\n"));
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string name = folder + "/modules/part" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".lua";
      entries.push_back(km::testing::ZipEntry::unix_file(name, make_text(rng, kFileSize), 0100644u));
      entries.back().deflate = true;
    }
  }
  return km::testing::make_zip(entries);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "install-bench-work";
  fs::remove_all(work);
  fs::create_directories(work);

  std::vector<std::string> folders;
  const std::string zip = build_zip(folders);
  const fs::path zip_path = work / "bench.zip";
  if (!km::write_file(zip_path, zip).ok()) return 1;
  const std::string sha = km::sha256_hex(zip);
  std::printf("zip: %zu files, %.1f MB unpacked, %.1f MB packed\n", static_cast<size_t>(kFolders * (kFilesPerFolder + 1)),
              kFolders * kFilesPerFolder * kFileSize / 1e6, zip.size() / 1e6);

  km::CatalogMod mod;
  mod.id = "bench";
  mod.name = "Bench";
  mod.folders = folders;

  constexpr int kRounds = 5;
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path game = work / ("game" + std::to_string(round));
    const km::AddonPaths paths{game / "Interface/AddOns", work / ("data" + std::to_string(round))};
    std::system("sync");
    auto start = std::chrono::steady_clock::now();
    auto outcome = km::install_from_zip(paths, mod, zip, sha, {});
    ours.push_back(seconds_since(start));
    if (!outcome.ok()) {
      std::fprintf(stderr, "install failed: %s\n", outcome.error().c_str());
      return 1;
    }

    const fs::path target = work / ("unzip" + std::to_string(round));
    fs::create_directories(target);
    std::system("sync");
    const std::string command = "sha256sum '" + zip_path.string() + "' >/dev/null && unzip -q -o '" +
                                zip_path.string() + "' -d '" + target.string() + "'";
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "unzip failed\n");
      return 1;
    }
    theirs.push_back(seconds_since(start));
    fs::remove_all(game);
    fs::remove_all(paths.data_dir);
    fs::remove_all(target);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double our_median = ours[kRounds / 2];
  const double their_median = theirs[kRounds / 2];
  std::printf("install_from_zip: %.3f s (median of %d)\n", our_median, kRounds);
  std::printf("sha256sum + unzip -q: %.3f s (median of %d)\n", their_median, kRounds);
  std::printf("ratio: %.2f (goal: at most 1.10)\n", our_median / their_median);
  fs::remove_all(work);
  return 0;
}
