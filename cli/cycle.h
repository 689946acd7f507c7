// One sync of a working tree as `sync` and `watch` run it: the branch found,
// the backoff honoured, the cycle run on a thread of its own so that a stop
// request cancels it.
#pragma once

#include <qel/settings_store.h>
#include <qel/stop_token.h>
#include <qel/sync_cycle.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "options.h"
#include "outcomes.h"
#include "platform/watch.h"

namespace qel::cli {

/// What a failure of the engine comes to: Refused, Busy, Cancelled or Failed.
[[nodiscard]] Result result_of(const SyncFailure& failure) noexcept;

/// Finds the branch (HEAD's when `tree.branch` is empty), returns Skipped
/// while `sync_due` says no unless `force`, else runs `sync_branch`. A stop
/// request seen by `watcher` while it runs cancels it through its stop token.
/// `show_phases` writes each phase to standard error as it begins.
[[nodiscard]] CycleOutcome run_cycle(platform::Watcher& watcher, const TreeArgs& tree,
                                     const CycleArgs& cycle, bool force, bool show_phases);

/// The branch: `requested` when given, else the branch HEAD is on.
[[nodiscard]] std::expected<std::string, SyncFailure> resolve_branch(
    const std::filesystem::path& dir, std::string_view requested);

/// Joins a thread when the scope ends, however it ends.
struct JoinOnExit {
  explicit JoinOnExit(std::thread& joined) : thread(joined) {}
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;
  ~JoinOnExit() { thread.join(); }
  std::thread& thread;
};

/// Runs `work(stop)` on a thread of its own while this thread waits in
/// `watcher` for its end or for a stop request, which it passes on through
/// `stop`. Returns what `work` returned and rethrows what it threw. Sets
/// `tree_changed` when the watcher saw a change of the tree meanwhile.
template <class Work>
[[nodiscard]] auto run_stoppable(platform::Watcher& watcher, Work work, bool& tree_changed)
    -> decltype(work(StopToken{})) {
  std::optional<decltype(work(StopToken{}))> result;
  std::exception_ptr thrown;
  StopSource stop;
  {
    std::thread worker([&] {
      try {
        result.emplace(work(stop.get_token()));
      } catch (...) {
        thrown = std::current_exception();
      }
      watcher.notify();
    });
    // The loop below only breaks; the worker is joined on every way out.
    const JoinOnExit join_worker(worker);
    for (;;) {
      auto wake = watcher.wait(std::chrono::hours(24));
      // A wait that fails leaves only joining: the work ends by itself.
      if (!wake || *wake == platform::Wake::Notified) break;
      if (*wake == platform::Wake::Stopped) {
        stop.request_stop();
        break;
      }
      if (*wake == platform::Wake::Changed) tree_changed = true;
    }
  }  // joins the worker
  // Without a result the work threw.
  if (!result) std::rethrow_exception(thrown);
  return std::move(*result);
}

/// A watcher of the stop signals alone, for a command that runs one
/// stoppable piece of work; nullopt, having said why on standard error, when
/// the signals cannot be taken over.
[[nodiscard]] std::optional<platform::Watcher> signal_watcher();

/// Seconds from the command line as milliseconds, rounded up.
[[nodiscard]] std::chrono::milliseconds to_ms(double seconds);

}  // namespace qel::cli
