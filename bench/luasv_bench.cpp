// The SavedVariables side of the SavedVariables pair (bench/pairs.py sets it against `lua5.4`
// loading the same file with dofile, both timed as whole processes with their peak memory).
//
//   luasv_bench make FILE [MiB]   writes a generated SavedVariables file (default 20 MiB)
//   luasv_bench make-flat FILE [MiB]
//                                 writes one flat list of one-digit numbers (default 20 MiB)
//   luasv_bench read FILE [VAR]   one cold read of a mod's file for its bug list, through the bug
//                                 queue's own read (read_bug_files): the bytes, the UTF-8 check
//                                 (lossy decoding when it fails), the reader, the reports of the
//                                 variable VAR (default KelvorsQuorralBugs, the generated file's
//                                 queue), and freeing all of it, as Lua frees its tables when it
//                                 closes; prints read=SECONDS (the read's own time), the reports
//                                 and problems found, and where the memory went: the resident set
//                                 at the start, with the reports listed, and its peak (KiB)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_driver.h"
#include "core/allocator_tuning.h"
#include "core/files.h"
#include "reports/bug_queue.h"
#include "tests/luasv/saved_variables_corpus.h"

using km::bench::Clock;
using km::bench::fail;
using km::bench::seconds_since;

namespace {

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB; 0 when it cannot be read.
long status_kib(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, field, std::strlen(field)) == 0) kib = std::strtol(line + std::strlen(field), nullptr, 10);
  std::fclose(status);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc > 2) {
    const size_t mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20;
    const std::string text = km::luasv_corpus::large_file(mib * 1024 * 1024);
    if (!km::write_file(argv[2], text).ok()) fail(std::string("cannot write ") + argv[2]);
    std::printf("bytes=%zu\n", text.size());
    return 0;
  }
  if (mode == "make-flat" && argc > 2) {
    // One long list of one-digit numbers, the shape that costs a reader the most memory per byte.
    const size_t bytes = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20) * 1024 * 1024;
    std::string text = "KelvorsFlatList = {";
    text.reserve(bytes + 64);
    for (unsigned digit = 0; text.size() + 3 < bytes; digit = (digit + 7) % 10) {
      text += static_cast<char>('0' + digit);
      text += ',';
    }
    text += "}\n";
    if (!km::write_file(argv[2], text).ok()) fail(std::string("cannot write ") + argv[2]);
    std::printf("bytes=%zu\n", text.size());
    return 0;
  }
  if (mode == "read" && argc > 2) {
    // The resident set is read between the steps (a few microseconds each, inside the timed read).
    const long at_start = status_kib("VmRSS:");
    long with_reports = 0;
    const auto start = Clock::now();
    size_t reports = 0;
    {
      km::ModBugs mod;
      km::read_bug_files({argv[2]}, argc > 3 ? argv[3] : "KelvorsQuorralBugs", mod);
      if (!mod.problems.empty()) fail("the bug queue could not read the file: " + mod.problems.front());
      with_reports = status_kib("VmRSS:");
      reports = mod.reports.size();
    }
    const double seconds = seconds_since(start);
    std::printf("read=%.6f reports=%zu rss_start=%ld rss_reports=%ld rss_peak=%ld\n", seconds, reports, at_start,
                with_reports, status_kib("VmHWM:"));
    return 0;
  }
  std::fprintf(stderr,
               "usage: luasv_bench make FILE [MiB] | luasv_bench make-flat FILE [MiB] | luasv_bench read FILE [VAR]\n");
  return 2;
}
