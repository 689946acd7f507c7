/*
 * Runs one sync attempt and turns what came of it into a result, an exit code, JSON or a line of
 * text. run_cycle resolves the branch, checks the backoff, then hands sync_branch to
 * run_stoppable, whose worker thread is joined before the outcome is read. Each return of
 * run_cycle passes through one closure that reloads the settings, so the record and the due flag
 * describe the state after the attempt. The formatting functions only read the finished
 * CycleOutcome.
 */
#include "cycle.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "exit_codes.h"
#include "platform/file.h"

namespace qel::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Busy stays apart from Failed so that exit_code can answer 75 instead of 1.
[[nodiscard]] CycleResult result_of(const SyncFailure& failure) noexcept {
  switch (failure.step) {
    case SyncStep::Refused: return CycleResult::Refused;
    case SyncStep::Busy: return CycleResult::Busy;
    case SyncStep::Cancelled: return CycleResult::Cancelled;
    default: return CycleResult::Failed;
  }
}

}  // namespace

std::string_view to_string(CycleResult result) noexcept {
  switch (result) {
    case CycleResult::Ok: return "ok";
    case CycleResult::Failed: return "failed";
    case CycleResult::Refused: return "refused";
    case CycleResult::Skipped: return "skipped";
    case CycleResult::Busy: return "busy";
    case CycleResult::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new enumerator lacks a case.
  return "failed";
}

int exit_code(const CycleOutcome& outcome) noexcept {
  switch (outcome.result) {
    case CycleResult::Ok:
    case CycleResult::Cancelled: return kExitOk;
    case CycleResult::Failed: return kExitFailed;
    case CycleResult::Refused: return kExitRefused;
    case CycleResult::Skipped:
    case CycleResult::Busy: return kExitTempFail;
  }
  return kExitFailed;
}

// Rounding up keeps a tiny positive time from becoming zero: 0.0004 s is 0.4 ms and gives 1 ms,
// where truncation would give 0.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

std::expected<std::string, SyncFailure> resolve_branch(const std::filesystem::path& dir,
                                                       std::string_view requested) {
  if (!requested.empty()) return std::string(requested);
  return head_branch(dir);
}

CycleOutcome run_cycle(platform::Watcher& watcher, const TreeArgs& tree, const CycleArgs& cycle,
                       bool force, bool show_phases) {
  CycleOutcome outcome;
  const auto dir = platform::path_from_utf8(tree.dir);
  const auto finish = [&outcome] {
    outcome.record = load_sync_settings();
    outcome.due = sync_due(outcome.record, std::chrono::system_clock::now());
    return outcome;
  };

  auto branch = resolve_branch(dir, tree.branch);
  if (!branch) {
    // The result is taken from the error before the next line moves the error away.
    outcome.result = result_of(branch.error());
    outcome.failure = std::move(branch.error());
    return finish();
  }
  outcome.branch = *branch;

  // A skip leaves both report and failure unset, which is how cycle_line tells it from the other
  // outcomes.
  if (!force && !sync_due(load_sync_settings(), std::chrono::system_clock::now())) {
    outcome.result = CycleResult::Skipped;
    return finish();
  }

  SyncOptions options;
  options.commit_message = cycle.message;
  options.deadline = to_ms(cycle.timeout_secs);
  options.lock_wait = to_ms(cycle.lock_wait_secs);
  if (show_phases) {
    options.on_phase = [](SyncPhase phase) {
      if (phase == SyncPhase::Done) return;
      put_line(stderr, "qel: " + std::string(to_string(phase)));
    };
  }
  // The steady clock measures the elapsed time, so a change of the system time cannot distort it;
  // the backoff check uses the system clock.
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
    // The result keeps its default, Ok.
    outcome.report = std::move(*result);
  } else {
    outcome.result = result_of(result.error());
    outcome.failure = std::move(result.error());
  }
  return finish();
}

Json cycle_json(const CycleOutcome& outcome) {
  Json out = Json::object();
  out["result"] = to_string(outcome.result);
  out["branch"] = outcome.branch.empty() ? Json(nullptr) : Json(outcome.branch);
  out["report"] = outcome.report ? report_json(*outcome.report, outcome.elapsed) : Json(nullptr);
  out["error"] = outcome.failure ? failure_json(*outcome.failure) : Json(nullptr);
  out["record"] = record_json(outcome.record);
  out["due"] = outcome.due;
  return out;
}

std::string cycle_line(const CycleOutcome& outcome) {
  if (outcome.report) return report_line(outcome.branch, *outcome.report, outcome.elapsed);
  if (outcome.failure) return failure_line(outcome.branch, *outcome.failure);
  return outcome.branch + ": not syncing now";
}

}  // namespace qel::cli
