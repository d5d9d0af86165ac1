// Reads a generated 20 MB SavedVariables file with the application's reader and has the Lua 5.4
// interpreter load the same file (dofile), printing the times and their ratio. Goal: the reader
// takes at most half of Lua's time. Every figure is the best of three and includes freeing what was
// built (Lua frees its tables when the interpreter closes). The reader is timed on the text, and
// once more with the file read and the UTF-8 check (and lossy decoding) the bug queue does first.
//
//   luasv_bench [work folder]      (default: a fresh folder under the temporary folder)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/text.h"
#include "luasv/saved_variables.h"
#include "tests/luasv/saved_variables_corpus.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileBytes = 20u * 1024 * 1024;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds for `lua5.4 loader.lua file`, or none when Lua could not run or failed.
std::optional<double> time_lua(const fs::path& loader, const fs::path& file) {
  std::string program = "lua5.4", loader_arg = loader.string(), file_arg = file.string();
  char* argv[] = {program.data(), loader_arg.data(), file_arg.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("km-luasv-bench-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "KelvorsQuorral.lua";
  const fs::path loader = dir / "load.lua";
  const std::string text = km::luasv_corpus::large_file(kFileBytes);
  if (!km::write_file(file, text).ok() || !km::write_file(loader, "dofile((...))\n").ok()) {
    std::fprintf(stderr, "luasv_bench: cannot write into %s\n", dir.c_str());
    return 1;
  }

  // The reader itself: text to values, and freeing them.
  double reader_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    {
      auto variables = km::read_saved_variables(text);
      if (!variables.ok()) {
        std::fprintf(stderr, "luasv_bench: the reader refused the generated file: %s\n", variables.error().c_str());
        return 1;
      }
    }
    reader_best = std::min(reader_best, seconds_since(start));
  }

  // The whole road of the bug queue: the file's bytes, checked (or decoded lossily) as UTF-8, then read.
  double road_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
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
    road_best = std::min(road_best, seconds_since(start));
  }

  double lua_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const std::optional<double> seconds = time_lua(loader, file);
    if (!seconds) {
      std::fprintf(stderr, "luasv_bench: lua5.4 could not load %s (is the lua5.4 package installed?)\n", file.c_str());
      return 1;
    }
    lua_best = std::min(lua_best, *seconds);
  }

  const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf("SavedVariables file: %.1f MiB\n", mib);
  std::printf("reader (text to values):       %8.1f ms (%.0f MiB/s)\n", reader_best * 1000, mib / reader_best);
  std::printf("file read + UTF-8 + reader:    %8.1f ms (%.0f MiB/s)\n", road_best * 1000, mib / road_best);
  std::printf("lua5.4 dofile:                 %8.1f ms (%.0f MiB/s)\n", lua_best * 1000, mib / lua_best);
  std::printf("ratio reader/lua: %.2fx (goal: at most 0.50x) %s\n", reader_best / lua_best,
              reader_best / lua_best <= 0.5 ? "met" : "NOT MET");
  std::printf("ratio with file read and UTF-8 decoding/lua: %.2fx\n", road_best / lua_best);
  if (argc <= 1) fs::remove_all(dir, ec);
  return 0;
}
