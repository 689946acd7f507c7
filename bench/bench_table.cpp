// Measures the engine's cost against the git it runs and prints one table of
// ratios, each measured side by side in this run with its goal.
//   qel_bench_table [--quick] [--only=1,3,...] (sections 1-8)
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sections.h"
#include "table.h"

namespace {

using qel::bench::Config;
using qel::bench::Row;

// One entry of the table below. `measure` is a plain function pointer, which lets the table be
// constexpr; it may throw, because main catches per section.
struct Section {
  int number;
  const char* name;
  std::vector<Row> (*measure)(const Config&);
};

// `number` is what --only selects by and what a failed section's row is labelled with. The parser
// in main reads one digit from 1 to 8 at a time, so a ninth entry needs a change there too.
constexpr Section kSections[] = {
    {1, "run_git vs spawn floor and Python", qel::bench::measure_spawn_cost},
    {2, "timeout precision", qel::bench::measure_timeout_precision},
    {3, "output throughput and peak memory", qel::bench::measure_output_throughput},
    {4, "settings load and save", qel::bench::measure_settings_io},
    {5, "pull_branch vs shell", qel::bench::measure_pull_cost},
    {6, "sync_branch vs shell", qel::bench::measure_cycle_cost},
    {7, "the qel command", qel::bench::measure_qel_command},
    {8, "transports vs plain git", qel::bench::measure_transport_cost},
};

int usage() {
  std::fputs("usage: qel_bench_table [--quick] [--only=N[,N...]]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  config.self = std::filesystem::read_symlink("/proc/self/exe");
  config.never_git_dir = QEL_BENCH_NEVER_GIT_DIR;
  config.spew_git_dir = QEL_BENCH_SPEW_GIT_DIR;
  config.python_script = QEL_BENCH_PYTHON_SCRIPT;
  config.qel = QEL_BENCH_QEL;

  std::set<int> only;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The throughput section starts this same binary through `config.self` with this flag and
    // parses a time and a size from its standard output, so the child must return before any
    // section runs.
    if (arg == "--throughput-child") return qel::bench::run_throughput_child();
    if (arg == "--quick") {
      config.quick = true;
    } else if (arg.starts_with("--only=")) {
      std::string list(arg.substr(7));
      // Characters are taken one by one: "1,3" and "13" both select sections 1 and 3. An empty
      // list leaves `only` empty, which runs every section.
      for (char c : list) {
        if (c >= '1' && c <= '8') {
          only.insert(c - '0');
        } else if (c != ',') {
          return usage();
        }
      }
    } else {
      return usage();
    }
  }

  std::vector<Row> rows;
  for (const auto& section : kSections) {
    if (!only.empty() && !only.contains(section.number)) continue;
    std::fprintf(stderr, "measuring %d: %s...\n", section.number, section.name);
    // A section that throws becomes one failed row, and the sections after it still run.
    try {
      auto measured = section.measure(config);
      rows.insert(rows.end(), measured.begin(), measured.end());
    } catch (const std::exception& error) {
      rows.push_back(
          qel::bench::failed_row(std::to_string(section.number), section.name, error.what()));
    }
  }
  qel::bench::print_table(rows);
  // Only the text "failed" in the engine column sets exit status 1; a row that merely misses its
  // goal does not.
  for (const auto& row : rows) {
    if (row.engine == "failed") return 1;
  }
  return 0;
}
