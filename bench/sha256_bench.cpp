// Our side of the SHA-256 pair (bench/pairs.py sets it against `openssl dgst -sha256` of the same
// file, both timed as whole processes).
//
//   sha256_bench make FILE [MB]   writes FILE with MB megabytes (10^6 bytes, default 200) of
//                                 pseudo-random bytes
//   sha256_bench hash FILE        hashes FILE the way an install takes its download's digest: read
//                                 piece by piece as a body arrives, each piece added to the
//                                 application's running SHA-256; prints sha256=HEX and
//                                 hash=SECONDS (reading and hashing)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/bench_driver.h"
#include "core/allocator_tuning.h"
#include "core/files.h"
#include "core/sha256.h"

using km::bench::Clock;
using km::bench::fail;
using km::bench::seconds_since;

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc > 2) {
    const size_t bytes = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200) * 1000 * 1000;
    std::string data(bytes, '\0');
    std::mt19937_64 rng(200);
    for (size_t at = 0; at + 8 <= data.size(); at += 8) {
      const uint64_t word = rng();
      for (int b = 0; b < 8; ++b) data[at + b] = static_cast<char>(word >> (8 * b));
    }
    if (!km::write_file(argv[2], data).ok()) fail(std::string("cannot write ") + argv[2]);
    std::printf("bytes=%zu\n", data.size());
    return 0;
  }
  if (mode == "hash" && argc > 2) {
    const auto start = Clock::now();
    km::RunningSha256 digest;
    if (!digest.ready()) fail("cannot start a SHA-256");
    km::bench::read_in_pieces(argv[2], [&](std::string_view piece) {
      if (!digest.add(piece)) fail("cannot hash a piece");
    });
    const std::string hex = digest.hex();
    std::printf("sha256=%s hash=%.6f\n", hex.c_str(), seconds_since(start));
    return 0;
  }
  std::fprintf(stderr, "usage: sha256_bench make FILE [MB] | sha256_bench hash FILE\n");
  return 2;
}
