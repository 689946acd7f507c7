/*
 * Gathers timings from competing runs and turns figures into short text for the table. interleave
 * returns one Samples per contender in the order they were passed, whatever order they ran in, so
 * callers can index the result by position. Empty Samples yield NAN, which the time, ratio and
 * percent formatters print as "n/a".
 */
#include "measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qel::bench {
namespace {

// g++ 12 has no <format>; one number with a printf pattern is all the table needs.
std::string printf_one(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace

double Samples::median() const {
  if (values.empty()) return NAN;
  // Sorts a copy, so values stays in the order of measurement.
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::size_t mid = sorted.size() / 2;
  // An even count averages the middle pair: 10, 20, 30, 40 gives mid 2 and a median of 25.
  return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

double Samples::max() const {
  return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

double Samples::min() const {
  return values.empty() ? NAN : *std::min_element(values.begin(), values.end());
}

std::vector<Samples> interleave(std::size_t rounds, std::size_t warmup,
                                const std::vector<Run>& runs) {
  std::vector<Samples> samples(runs.size());
  for (auto& s : samples) s.values.reserve(rounds);
  for (std::size_t round = 0; round < warmup + rounds; ++round) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
      // With two runs, round 0 goes 0, 1 and round 1 goes 1, 0.
      std::size_t which = (round + k) % runs.size();
      double ns = runs[which]();
      // Warmup rounds run in full, side effects included; only their times are dropped.
      if (round >= warmup) samples[which].values.push_back(ns);
    }
  }
  return samples;
}

std::string format_ns(double ns) {
  if (std::isnan(ns)) return "n/a";
  double magnitude = std::fabs(ns);
  if (magnitude < 1e3) return printf_one("%.0f ns", ns);
  if (magnitude < 1e6) return printf_one("%.1f us", ns / 1e3);
  if (magnitude < 1e9) return printf_one("%.3f ms", ns / 1e6);
  return printf_one("%.3f s", ns / 1e9);
}

std::string format_mib(double bytes) { return printf_one("%.1f MiB", bytes / (1024.0 * 1024.0)); }

std::string format_ratio(double ratio) {
  return std::isnan(ratio) ? "n/a" : printf_one("%.3fx", ratio);
}

std::string format_percent(double share) {
  if (std::isnan(share)) return "n/a";
  // Small shares keep two decimals, so that "near zero" still shows a figure.
  return printf_one(std::fabs(share) < 0.01 ? "%.2f %%" : "%.1f %%", share * 100.0);
}

}  // namespace qel::bench
