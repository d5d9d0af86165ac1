// Installs a large add-on zip (4,008 files, 100 MB unpacked) with install_from_zip and times it
// beside the same entries split into one list per core and unpacked by that many `unzip -q`
// processes at once, onto the same disk (goal: at most 1.2 times), and beside one `sha256sum` +
// `unzip -q` of the whole zip. The checksum and the unpacking dominate; the folders reach AddOns
// by rename.
//
//   install_bench [work folder] [runs]      (defaults ./install-bench-work and 5; at least 5 runs)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include "addons/install.h"
#include "addons/zip_extract.h"
#include "core/text.h"
#include "tests/addons/zip_writer.h"
#include "bench/bench_stats.h"

extern char** environ;

namespace fs = std::filesystem;
using km::bench::Clock;
using km::bench::Runs;
using km::bench::seconds_since;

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

std::string build_zip(std::vector<std::string>& folders, std::vector<std::string>& names) {
  std::mt19937 rng(42);
  std::vector<km::testing::ZipEntry> entries;
  entries.reserve(kFolders * kFilesPerFolder + kFolders);
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = "BenchAddon" + std::string(1, static_cast<char>('A' + f));
    folders.push_back(folder);
    // Stored: a toc this small does not get smaller by deflate.
    entries.push_back(km::testing::ZipEntry::file(folder + "/" + folder + ".toc",
                                                  "## Version: 1.0\n## Title: " + folder + "\n"));
    names.push_back(entries.back().name);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string name = folder + "/modules/part" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".lua";
      entries.push_back(km::testing::ZipEntry::unix_file(name, make_text(rng, kFileSize), 0100644u));
      entries.back().deflate = true;
      names.push_back(name);
    }
  }
  return km::testing::make_zip(entries);
}

// Runs `argv` lists as processes at once and waits for all of them; false when one failed.
bool run_all(const std::vector<std::vector<std::string>>& commands) {
  std::vector<pid_t> children;
  bool ok = true;
  for (const auto& command : commands) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      ok = false;
      continue;
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "install-bench-work";
  const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 5;
  fs::remove_all(work);
  fs::create_directories(work);

  std::vector<std::string> folders, names;
  const std::string zip = build_zip(folders, names);
  const fs::path zip_path = work / "bench.zip";
  if (!km::write_file(zip_path, zip).ok()) return 1;
  const std::string sha = km::sha256_hex(zip);
  const unsigned cores = usable_cores();
  std::printf("zip: %zu files, %.1f MB unpacked, %.1f MB packed; %u cores\n", names.size(),
              kFolders * kFilesPerFolder * kFileSize / 1e6, zip.size() / 1e6, cores);

  km::CatalogMod mod;
  mod.id = "bench";
  mod.name = "Bench";
  mod.folders = folders;

  Runs ours{"install_from_zip"};
  Runs split{"unzip -q x " + std::to_string(cores) + " at once"};
  Runs whole{"sha256sum + unzip -q"};
  for (int run = 0; run < runs; ++run) {
    const fs::path game = work / ("game" + std::to_string(run));
    const km::AddonPaths paths{game / "Interface/AddOns", work / ("data" + std::to_string(run))};
    std::system("sync");
    auto start = Clock::now();
    auto outcome = km::install_from_zip(paths, mod, zip, sha, {});
    ours.seconds.push_back(seconds_since(start));
    if (!outcome.ok()) {
      std::fprintf(stderr, "install failed: %s\n", outcome.error().c_str());
      return 1;
    }

    // The entries in central-directory order cut into one run of names per core. unzip does not
    // expect another process to create its folders, so they are made beforehand (untimed).
    const fs::path split_target = work / ("split" + std::to_string(run));
    for (const std::string& name : names) fs::create_directories((split_target / name).parent_path());
    std::vector<std::vector<std::string>> commands(cores);
    for (unsigned i = 0; i < cores; ++i)
      commands[i] = {"unzip", "-q", "-o", zip_path.string(), "-d", split_target.string()};
    for (size_t i = 0; i < names.size(); ++i) commands[i * cores / names.size()].push_back(names[i]);
    std::system("sync");
    start = Clock::now();
    if (!run_all(commands)) {
      std::fprintf(stderr, "unzip failed\n");
      return 1;
    }
    split.seconds.push_back(seconds_since(start));

    const fs::path whole_target = work / ("whole" + std::to_string(run));
    fs::create_directories(whole_target);
    std::system("sync");
    const std::string command = "sha256sum '" + zip_path.string() + "' >/dev/null && unzip -q -o '" +
                                zip_path.string() + "' -d '" + whole_target.string() + "'";
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "unzip failed\n");
      return 1;
    }
    whole.seconds.push_back(seconds_since(start));
    fs::remove_all(game);
    fs::remove_all(paths.data_dir);
    fs::remove_all(split_target);
    fs::remove_all(whole_target);
  }
  km::bench::print_runs(ours, 1, "s");
  km::bench::print_runs(split, 1, "s");
  km::bench::print_runs(whole, 1, "s");
  km::bench::print_ratio(ours, split, 1.2);
  // For reference: the real add-on's goal (at least twice as fast as curl + sha256sum + unzip -q)
  // needs its download, which this synthetic zip does not have.
  km::bench::print_ratio(ours, whole);
  fs::remove_all(work);
  return 0;
}
