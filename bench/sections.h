// The measurements of the benchmark table, one per source file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "table.h"

namespace qel::bench {

/// Where the helper programs are, and how long to measure.
struct Config {
  std::filesystem::path self;           // this program, re-run in child modes
  std::filesystem::path never_git_dir;  // holds a `git` that never ends
  std::filesystem::path spew_git_dir;   // holds a `git` that writes 256 + 64 MiB
  std::filesystem::path python_script;  // times subprocess.run on request
  std::filesystem::path qel;            // the `qel` command
  bool quick = false;                   // a few rounds only, to see that it all works

  [[nodiscard]] std::size_t rounds(std::size_t full, std::size_t quick_rounds) const noexcept {
    return quick ? quick_rounds : full;
  }
};

/// run_git of `git --version` against the bare spawn floor and Python.
[[nodiscard]] std::vector<Row> measure_spawn_cost(const Config& config);
/// Return latency after the limit, and CPU used while waiting, on a git that never ends.
[[nodiscard]] std::vector<Row> measure_timeout_precision(const Config& config);
/// 256 MiB + 64 MiB of output: time against cat, and peak memory against the output.
[[nodiscard]] std::vector<Row> measure_output_throughput(const Config& config);
/// load and save of the sync record, and the share of save spent in fsync.
[[nodiscard]] std::vector<Row> measure_settings_io(const Config& config);
/// pull_branch against the same git commands run from a shell.
[[nodiscard]] std::vector<Row> measure_pull_cost(const Config& config);
/// sync_branch, idle and one commit each way, against the same git commands from a shell.
[[nodiscard]] std::vector<Row> measure_cycle_cost(const Config& config);

/// clone and a one-commit sync over each transport against plain git, and
/// the time to report a silent host.
[[nodiscard]] std::vector<Row> measure_transport_cost(const Config& config);

/// qel status against git status; an idle qel watch's CPU; change to sync start.
[[nodiscard]] std::vector<Row> measure_qel_command(const Config& config);

/// The child mode of the throughput rows: one run_git of the spewing git.
/// Prints "<nanoseconds> <output bytes>" and returns the exit code.
[[nodiscard]] int run_throughput_child();

}  // namespace qel::bench
