/*
 * Runs one sync of a working tree and turns whatever happens into a CycleOutcome. run_cycle finds
 * the branch, asks the folder's record whether a sync is due, and only then starts sync_branch on
 * a worker thread through run_stoppable. Each way out of it goes through one closing step that
 * reads the record again, so the outcome carries the state left after the attempt. The small
 * helpers that map failures, convert seconds and open a signal watcher serve other commands too.
 */
#include "cycle.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/file.h"
#include "render.h"

namespace qel::cli {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Any step not named here, including one added later, comes out as Failed.
Result result_of(const SyncFailure& failure) noexcept {
  switch (failure.step) {
    case SyncStep::Refused: return Result::Refused;
    case SyncStep::Busy: return Result::Busy;
    case SyncStep::Cancelled: return Result::Cancelled;
    default: return Result::Failed;
  }
}

std::optional<platform::Watcher> signal_watcher() {
  auto watcher = platform::Watcher::open({});
  if (!watcher) {
    put_line(stderr, "qel: cannot take over the stop signals: " + watcher.error().message());
    return std::nullopt;
  }
  return std::move(*watcher);
}

std::chrono::milliseconds to_ms(double seconds) {
  // Rounding up keeps a small positive time from becoming zero: 0.0004 s gives 1 ms, where
  // truncation would give 0.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

std::expected<std::string, SyncFailure> resolve_branch(const std::filesystem::path& dir,
                                                       std::string_view requested) {
  // A requested name is returned unchecked and HEAD is not read; checking it is left to the engine
  // calls that follow.
  if (!requested.empty()) return std::string(requested);
  return head_branch(dir);
}

CycleOutcome run_cycle(platform::Watcher& watcher, const TreeArgs& tree, const CycleArgs& cycle,
                       bool force, bool show_phases) {
  CycleOutcome outcome;
  const auto dir = platform::path_from_utf8(tree.dir);
  // Call this last: it loads the record after the cycle has had its chance to change it, and works
  // out `due` from that fresh copy.
  const auto finish = [&outcome, &dir] {
    outcome.record = load_folder_record(dir);
    outcome.due = sync_due(outcome.record, std::chrono::system_clock::now());
    return outcome;
  };

  auto branch = resolve_branch(dir, tree.branch);
  if (!branch) {
    outcome.result = result_of(branch.error());
    outcome.failure = std::move(branch.error());
    return finish();
  }
  outcome.branch = *branch;

  SyncOptions options;
  options.commit_message = cycle.message;
  options.record = RecordChoice::Folder;
  // With `force` the record is not even loaded here, so neither the backoff nor the check below
  // applies.
  if (!force && !sync_due(load_folder_record(dir), std::chrono::system_clock::now())) {
    // A tree the cycle would refuse is refused, backoff or not: the user has
    // something to do, and waiting will not do it.
    outcome.result = Result::Skipped;
    // Only a Refused check replaces Skipped; a check that fails in another way still ends as
    // Skipped, with no failure set.
    if (auto checked = check_sync_branch(outcome.branch, dir, options);
        !checked && checked.error().step == SyncStep::Refused) {
      outcome.result = Result::Refused;
      outcome.failure = std::move(checked.error());
    }
    return finish();
  }

  options.deadline = to_ms(cycle.timeout_secs);
  options.lock_wait = to_ms(cycle.lock_wait_secs);
  options.include_temp = cycle.include_temp;
  options.conflicts = cycle.conflicts;
  options.accept_rewrite = cycle.accept_rewrite;
  if (show_phases) {
    options.on_phase = [](SyncPhase phase) {
      if (phase == SyncPhase::Done) return;
      put_line(stderr, "qel: " + std::string(to_string(phase)));
    };
  }
  // A steady clock, so setting the system time during a sync cannot distort `elapsed`, which is
  // measured for failed cycles too.
  const auto started = Clock::now();
  auto result = run_stoppable(
      watcher,
      [&](StopToken stop) {
        options.stop = std::move(stop);
        return sync_branch(outcome.branch, dir, options);
      },
      outcome.tree_changed);
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (result) {
    outcome.report = std::move(*result);
  } else {
    // The result is read from the error before the next line moves the error away.
    outcome.result = result_of(result.error());
    outcome.failure = std::move(result.error());
  }
  return finish();
}

}  // namespace qel::cli
