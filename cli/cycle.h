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

#include "commands.h"
#include "platform/watch.h"
#include "render.h"

namespace qel::cli {

enum class CycleResult { Ok, Failed, Refused, Skipped, Busy, Cancelled };

/// "ok", "failed", "refused", "skipped", "busy", "cancelled".
[[nodiscard]] std::string_view to_string(CycleResult result) noexcept;

struct CycleOutcome {
  CycleResult result = CycleResult::Ok;
  std::string branch;  // empty when it could not be found
  std::optional<SyncReport> report;
  std::optional<SyncFailure> failure;
  SyncSettings record;  // as it stands after the cycle
  bool due = true;      // whether the next sync may run now
  std::chrono::milliseconds elapsed{0};
  bool tree_changed = false;  // the watcher saw a change while the cycle ran
};

/// 0 ok or cancelled, 1 failed, 3 refused, 75 skipped or busy.
[[nodiscard]] int exit_code(const CycleOutcome& outcome) noexcept;

/// Finds the branch (HEAD's when `tree.branch` is empty), returns Skipped
/// while `sync_due` says no unless `force`, else runs `sync_branch`. A stop
/// request seen by `watcher` while it runs cancels it through its stop token.
/// `show_phases` writes each phase to standard error as it begins.
[[nodiscard]] CycleOutcome run_cycle(platform::Watcher& watcher, const TreeArgs& tree,
                                     const CycleArgs& cycle, bool force, bool show_phases);

/// {"result", "branch", "report", "error", "record", "due"}, every key present.
[[nodiscard]] Json cycle_json(const CycleOutcome& outcome);

/// The line that says what the cycle did or why it did not, without the
/// retry time: the summary, the failure or the skip.
[[nodiscard]] std::string cycle_line(const CycleOutcome& outcome);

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
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

/// Seconds from the command line as milliseconds, rounded up.
[[nodiscard]] std::chrono::milliseconds to_ms(double seconds);

}  // namespace qel::cli
