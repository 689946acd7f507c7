// `qel watch`: syncs when files of the tree change (after a quiet spell) and
// at a fixed interval, always honouring the backoff, until SIGINT or SIGTERM.
#include "platform/watch.h"

#include <qel/sync.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "commands.h"
#include "common/timestamp.h"
#include "cycle.h"
#include "exit_codes.h"
#include "platform/file.h"

namespace qel::cli {

namespace {

using Clock = std::chrono::steady_clock;

// One line per cycle with its time, on standard output: what a journal or a
// log file keeps. git's message is folded onto the same line.
void log_cycle(const CycleOutcome& outcome) {
  std::string line = now_ts() + " " + cycle_line(outcome);
  if (outcome.failure) {
    if (const auto git = git_message(*outcome.failure); !git.empty()) line += ": " + one_line(git);
  }
  if (outcome.result == CycleResult::Skipped) {
    line += ": " + retry_text(outcome.record, false);
  } else if (outcome.result == CycleResult::Failed) {
    if (const auto retry = retry_text(outcome.record, outcome.due); !retry.empty()) {
      line += "; " + retry;
    }
  }
  put_line(stdout, line);
}

void log_note(const std::string& text) { put_line(stdout, now_ts() + " " + text); }

// When a cycle that failed or was skipped may be tried again: the record's
// retry time; nothing for state "failing", which waits for --force, or when
// the time is past or cannot be read.
[[nodiscard]] std::optional<Clock::time_point> retry_deadline(const CycleOutcome& outcome) {
  if (outcome.result != CycleResult::Failed && outcome.result != CycleResult::Skipped) return {};
  if (outcome.record.state == SyncState::Failing || !outcome.record.next_retry_after_ts) return {};
  const auto at = parse_timestamp(*outcome.record.next_retry_after_ts);
  if (!at) return {};
  const auto left = *at - std::chrono::system_clock::now();
  if (left <= std::chrono::system_clock::duration::zero()) return {};
  // A little after it, so that the wall clock has passed it when the cycle asks.
  return Clock::now() + std::chrono::ceil<std::chrono::milliseconds>(left) +
         std::chrono::milliseconds(50);
}

}  // namespace

int watch_command(const WatchArgs& args) {
  const auto dir = platform::path_from_utf8(args.tree.dir);
  auto branch = resolve_branch(dir, args.tree.branch);
  if (!branch) {
    put_line(stderr, "qel: " + failure_line(args.tree.branch, branch.error()));
    return kExitRefused;
  }
  auto watcher = platform::Watcher::open(dir);
  if (!watcher) {
    put_line(stderr, "qel: cannot watch " + args.tree.dir + ": " + watcher.error().message());
    return kExitFailed;
  }
  // The branch stays the one found at the start, even when HEAD moves.
  TreeArgs tree = args.tree;
  tree.branch = *branch;
  const auto interval = to_ms(args.interval_secs);
  const auto debounce = to_ms(args.debounce_secs);
  log_note(tree.branch + ": watching " + args.tree.dir + " (debounce " + seconds_text(debounce) +
           ", interval " + seconds_text(interval) + ")");

  bool first = true;
  for (;;) {
    const auto outcome = run_cycle(*watcher, tree, args.cycle, false, false);
    log_cycle(outcome);
    if (outcome.result == CycleResult::Cancelled || watcher->stop_requested()) break;
    if (first && outcome.result == CycleResult::Refused) return kExitRefused;
    first = false;

    auto next_cycle = Clock::now() + interval;
    // After a failure or a skip the next try comes as soon as the backoff allows.
    if (const auto retry = retry_deadline(outcome); retry && *retry < next_cycle) {
      next_cycle = *retry;
    }
    // A change seen while the cycle ran may have come after its commit.
    std::optional<Clock::time_point> quiet_until;
    if (outcome.tree_changed) quiet_until = Clock::now() + debounce;
    bool stopped = false;
    for (;;) {
      const auto deadline = quiet_until ? std::min(*quiet_until, next_cycle) : next_cycle;
      const auto now = Clock::now();
      if (now >= deadline) break;
      auto wake = watcher->wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      if (!wake) {
        put_line(stderr, "qel: watching " + args.tree.dir + " failed: " + wake.error().message());
        return kExitFailed;
      }
      if (*wake == platform::Wake::Stopped) {
        stopped = true;
        break;
      }
      if (*wake == platform::Wake::Changed) quiet_until = Clock::now() + debounce;
    }
    if (stopped) break;
  }
  log_note(tree.branch + ": stopped");
  return kExitOk;
}

}  // namespace qel::cli
