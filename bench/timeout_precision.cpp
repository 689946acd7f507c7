// Row 2: how soon run_git returns once the limit has passed, and what the
// wait costs in CPU time, on a git that never ends.
#include <qel/git.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "measure.h"
#include "scratch.h"
#include "sections.h"
#include "support/scratch_env.h"

namespace qel::bench {

using qel::testing::EnvGuard;

namespace {

// Adds user and system time, so a wait that spins shows up whichever of the two it burns.
// RUSAGE_SELF covers every thread of this process. With 1 s and 250000 us on the clock, one term
// gives 1.25e9 ns.
double cpu_ns_of_process() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& tv) { return tv.tv_sec * 1e9 + tv.tv_usec * 1e3; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The runs for one limit. all_timed_out starts true and stays false after the first run that ends
// in any other way.
struct LimitRuns {
  std::chrono::nanoseconds limit;
  Samples cpu_ns;
  bool all_timed_out = true;
};

}  // namespace

std::vector<Row> measure_timeout_precision(const Config& config) {
  // Must outlive every run below: the child is looked up as plain `git`, and this guard puts the
  // never-ending one first.
  EnvGuard path("PATH", path_with_first(config.never_git_dir));
  const std::vector<std::string> args{"fetch", "origin", "main"};

  // Filled completely before the runs are built, because each run keeps a reference to its
  // element; growing the vector later would leave those references dangling.
  std::vector<LimitRuns> limits{{std::chrono::milliseconds(200), {}, true},
                                {std::chrono::milliseconds(1000), {}, true}};
  std::vector<Run> runs;
  for (auto& limit : limits) {
    runs.push_back([&limit, &args] {
      std::optional<std::expected<std::string, GitError>> result;
      double cpu_before = cpu_ns_of_process();
      double ns = time_ns([&] { result = run_git(args, std::nullopt, limit.limit); });
      // Process-wide CPU: the calling thread and the watchdog, not the child.
      limit.cpu_ns.values.push_back(cpu_ns_of_process() - cpu_before);
      // The order matters: error() may only be read once has_value() is known to be false.
      limit.all_timed_out = limit.all_timed_out && !result->has_value() &&
                            std::holds_alternative<Timeout>(result->error());
      return ns;
    });
  }
  // Named because two places must agree on it: the rounds that interleave leaves out, and the CPU
  // samples erased below.
  const std::size_t warmup = 1;
  auto samples = interleave(config.rounds(20, 3), warmup, runs);

  std::vector<Row> rows;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    auto& limit = limits[i];
    std::string name = i == 0 ? "0.2 s" : "1 s";
    std::string id = i == 0 ? "2a" : "2b";
    if (!limit.all_timed_out) {
      rows.push_back(failed_row(id, "timeout " + name, "a run did not end in Timeout"));
      continue;
    }
    // The run pushes a CPU sample on warm-up rounds too, so the first ones are dropped to match
    // the wall-clock samples.
    limit.cpu_ns.values.erase(limit.cpu_ns.values.begin(), limit.cpu_ns.values.begin() + warmup);
    double limit_ns = std::chrono::duration<double, std::nano>(limit.limit).count();
    double median = samples[i].median(), max = samples[i].max();
    std::string runs_note = " (" + std::to_string(samples[i].size()) + " runs)";
    // The goal is the absolute excess, not the ratio: a 215 ms median at the 200 ms limit is 15 ms
    // over and passes.
    rows.push_back(Row{id + ".1", "timeout " + name + ": call time vs limit, median" + runs_note,
                       format_ns(median), format_ns(limit_ns), format_ratio(median / limit_ns),
                       "limit + < 20 ms", median - limit_ns < 20e6});
    rows.push_back(Row{id + ".2", "timeout " + name + ": call time vs limit, max" + runs_note,
                       format_ns(max), format_ns(limit_ns), format_ratio(max / limit_ns),
                       "limit + < 100 ms", max - limit_ns < 100e6});
    double cpu = limit.cpu_ns.median();
    rows.push_back(Row{id + ".3",
                       "timeout " + name + ": CPU (getrusage, all threads) vs wall, median",
                       format_ns(cpu), format_ns(median), format_percent(cpu / median),
                       "< 1 % (no busy wait)", cpu / median < 0.01});
  }
  // Both limits pay the same start and finish; the difference in CPU between
  // them is what 0.8 s of waiting itself costs.
  if (rows.size() == 6) {
    // Six rows mean that both limits gave their three; a failed limit gives just one. With 1.0 ms
    // of CPU at 0.2 s and 1.4 ms at 1 s, 0.4 ms / 0.8 s is 0.5 ms per second, shown as 0.05 %.
    double waited_s = std::chrono::duration<double>(limits[1].limit - limits[0].limit).count();
    double per_second = (limits[1].cpu_ns.median() - limits[0].cpu_ns.median()) / waited_s;
    rows.push_back(Row{"2c",
                       "CPU of the wait itself: (CPU at 1 s - CPU at 0.2 s) per second waited",
                       format_ns(per_second), "1 s waited", format_percent(per_second / 1e9),
                       "< 1 ms/s (no busy wait)", per_second < 1e6});
  }
  return rows;
}

}  // namespace qel::bench
