// Google Benchmark figures per call, for looking at one operation in detail;
// the side-by-side ratios come from qel_bench_table.
#include <benchmark/benchmark.h>
#include <qel/git.h>
#include <qel/settings_store.h>

#include <chrono>
#include <string>
#include <vector>

#include "child.h"
#include "scratch.h"
#include "support/scratch_env.h"

namespace {

using namespace std::chrono_literals;

// Runs the same command as BM_RunGitVersion, so the gap between the two is what run_git adds to a
// bare spawn.
void BM_SpawnFloor(benchmark::State& state) {
  const std::vector<std::string> argv{"git", "--version"};
  for (auto _ : state) {
    auto captured = qel::bench::run_captured(argv);
    if (!captured || !captured->ended.success()) state.SkipWithError("git --version failed");
    benchmark::DoNotOptimize(captured);
  }
}
// The work happens in a child while this thread waits, so CPU time would miss most of it;
// wall-clock time does not.
BENCHMARK(BM_SpawnFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunGitVersion(benchmark::State& state) {
  const std::vector<std::string> args{"--version"};
  for (auto _ : state) {
    auto result = qel::run_git(args, std::nullopt, 30s);
    if (!result) state.SkipWithError("run_git failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunGitVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A data directory of its own for the settings benchmarks, with the default record saved.
class SettingsHome {
 public:
  // The save runs after both members are built, so it already sees the scratch directory as
  // QEL_HOME.
  SettingsHome() : home_("QEL_HOME", scratch_.path().string()) {
    (void)qel::save_sync_settings(qel::SyncSettings{});
  }

 private:
  // Must stay declared before `home_`, whose initializer uses its path.
  qel::testing::ScratchDir scratch_;
  qel::testing::EnvGuard home_;
};

// The home is set up outside the loop, so its initial save is not part of the figure.
void BM_LoadSyncSettings(benchmark::State& state) {
  SettingsHome home;
  for (auto _ : state) benchmark::DoNotOptimize(qel::load_sync_settings());
}
BENCHMARK(BM_LoadSyncSettings)->Unit(benchmark::kMicrosecond);

void BM_SaveSyncSettings(benchmark::State& state) {
  SettingsHome home;
  // Each pass saves over an existing record, the first one over the record that SettingsHome
  // saved.
  for (auto _ : state) {
    if (!qel::save_sync_settings(qel::SyncSettings{})) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveSyncSettings)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
