// Reads a generated 20 MB SavedVariables file with the application's reader and has the Lua 5.4
// interpreter load the same file (dofile), printing the median of several runs with their range,
// and the ratios against the goal: reading takes at most half of Lua's time. Every figure includes
// freeing what was built (Lua frees its tables when the interpreter closes). The reader is timed
// on the text alone, and once more on the whole read a user waits for: the file read, the UTF-8
// check (and lossy decoding) the bug queue does first, then the reader. The goal counts the whole
// read. The three are timed in turn within each run, so a change in the machine's load falls on
// all of them alike.
//
//   luasv_bench [work folder [runs]]   (default: a fresh folder under the temporary folder; 5 runs)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_stats.h"
#include "core/memory.h"
#include "core/text.h"
#include "luasv/saved_variables.h"
#include "tests/luasv/saved_variables_corpus.h"

extern char** environ;

namespace fs = std::filesystem;
using km::bench::Clock;
using km::bench::Runs;
using km::bench::seconds_since;

namespace {

constexpr size_t kFileBytes = 20u * 1024 * 1024;
constexpr double kGoal = 0.5;

// Runs `lua5.4 loader.lua file`; false when Lua could not run or failed.
bool run_lua(const fs::path& loader, const fs::path& file) {
  std::string program = "lua5.4", loader_arg = loader.string(), file_arg = file.string();
  char* argv[] = {program.data(), loader_arg.data(), file_arg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("km-luasv-bench-" + std::to_string(::getpid()));
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "KelvorsQuorral.lua";
  const fs::path loader = dir / "load.lua";
  const std::string text = km::luasv_corpus::large_file(kFileBytes);
  if (!km::write_file(file, text).ok() || !km::write_file(loader, "dofile((...))\n").ok()) {
    std::fprintf(stderr, "luasv_bench: cannot write into %s\n", dir.c_str());
    return 1;
  }

  Runs reader{"reader (text to values)"}, road{"file read + UTF-8 + reader"}, lua{"lua5.4 dofile"};
  for (int run = 0; run < runs; ++run) {
    // The reader itself: text to values, and freeing them.
    auto start = Clock::now();
    {
      auto variables = km::read_saved_variables(text);
      if (!variables.ok()) {
        std::fprintf(stderr, "luasv_bench: the reader refused the generated file: %s\n", variables.error().c_str());
        return 1;
      }
    }
    reader.seconds.push_back(seconds_since(start));

    // The whole road of the bug queue: the file's bytes, checked (or decoded lossily) as UTF-8, then read.
    start = Clock::now();
    {
      auto bytes = km::read_file_bytes(file);
      if (!bytes.ok()) {
        std::fprintf(stderr, "luasv_bench: cannot read %s: %s\n", file.c_str(), bytes.error().c_str());
        return 1;
      }
      const std::string decoded = km::is_valid_utf8(*bytes) ? std::move(*bytes) : km::utf8_lossy(*bytes);
      auto variables = km::read_saved_variables(decoded);
      if (!variables.ok()) return 1;
    }
    road.seconds.push_back(seconds_since(start));

    start = Clock::now();
    if (!run_lua(loader, file)) {
      std::fprintf(stderr, "luasv_bench: lua5.4 could not load %s (is the lua5.4 package installed?)\n", file.c_str());
      return 1;
    }
    lua.seconds.push_back(seconds_since(start));
  }

  const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf("SavedVariables file of %.1f MiB: the reader, the whole read (file, UTF-8, reader) and Lua 5.4's dofile,\n"
              "each with freeing what it built; goal: the whole read takes at most %.2f of Lua's time\n",
              mib, kGoal);
  for (const Runs* r : {&reader, &road, &lua}) km::bench::print_runs(*r);
  km::bench::print_ratio(road, lua, kGoal);
  km::bench::print_ratio(reader, lua, kGoal);
  if (argc <= 1) fs::remove_all(dir, ec);
  return 0;
}
