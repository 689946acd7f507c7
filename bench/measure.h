// Timing samples and the interleaved loop that every row of the table uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qel::bench {

/// Measurements of one kind, in nanoseconds (or any one unit).
struct Samples {
  std::vector<double> values;
  [[nodiscard]] double median() const;
  [[nodiscard]] double max() const;
  [[nodiscard]] double min() const;
  [[nodiscard]] std::size_t size() const noexcept { return values.size(); }
};

/// One contender of an interleaved loop: does one run and returns the time it
/// measured itself, so that setup between runs stays outside the figure.
using Run = std::function<double()>;

/// Runs every contender once per round, for `warmup` discarded rounds and then
/// `rounds` kept ones. The order rotates each round (A B, B A, ...) so that
/// drift in the machine's load and caches falls on all contenders alike.
[[nodiscard]] std::vector<Samples> interleave(std::size_t rounds, std::size_t warmup,
                                              const std::vector<Run>& runs);

/// Nanoseconds between two steady-clock points.
[[nodiscard]] inline double elapsed_ns(std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::nano>(to - from).count();
}

/// Times one call of `work` in nanoseconds.
template <typename Work>
[[nodiscard]] double time_ns(Work&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return elapsed_ns(start, std::chrono::steady_clock::now());
}

/// A duration in the unit that reads best: "812 ns", "48.3 us", "1.207 ms", "1.004 s".
[[nodiscard]] std::string format_ns(double ns);
/// A byte count in MiB: "320.0 MiB".
[[nodiscard]] std::string format_mib(double bytes);
/// A ratio: "1.032x".
[[nodiscard]] std::string format_ratio(double ratio);
/// A share in percent: "41.2 %".
[[nodiscard]] std::string format_percent(double share);

}  // namespace qel::bench
