// Figures the benchmarks print: the median of several runs with their minimum and maximum.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace km::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times of one measured thing, one per run.
struct Runs {
  std::string what;
  std::vector<double> seconds;

  double median() const {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    if (n == 0) return 0;
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double min() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

// "what: 12.345 ms median of 9 (min 12.000, max 13.000)"
inline void print_runs(const Runs& runs, double unit = 1e3, const char* unit_name = "ms") {
  std::printf("%-34s %9.3f %s  median of %zu (min %.3f, max %.3f)\n", (runs.what + ":").c_str(),
              runs.median() * unit, unit_name, runs.seconds.size(), runs.min() * unit, runs.max() * unit);
}

// "ratio ours / theirs: 0.85 (goal: at most 1.30)" from the medians.
inline void print_ratio(const Runs& ours, const Runs& theirs, double goal) {
  const double theirs_median = theirs.median();
  if (theirs_median <= 0) {
    std::printf("ratio %s / %s: not measured\n", ours.what.c_str(), theirs.what.c_str());
    return;
  }
  const double ratio = ours.median() / theirs_median;
  std::printf("ratio %s / %s: %.2f (goal: at most %.2f) %s\n", ours.what.c_str(), theirs.what.c_str(), ratio, goal,
              ratio <= goal ? "met" : "NOT MET");
}

// "ratio ours / theirs: 0.85" from the medians, for a comparison that has no goal of its own.
inline void print_ratio(const Runs& ours, const Runs& theirs) {
  const double theirs_median = theirs.median();
  if (theirs_median <= 0) {
    std::printf("ratio %s / %s: not measured\n", ours.what.c_str(), theirs.what.c_str());
    return;
  }
  std::printf("ratio %s / %s: %.2f\n", ours.what.c_str(), theirs.what.c_str(), ours.median() / theirs_median);
}

}  // namespace km::bench
