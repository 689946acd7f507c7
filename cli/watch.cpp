// `qel watch`: syncs when files of the tree change (after a quiet spell) and
// at a fixed interval, always honouring the backoff, until SIGINT or SIGTERM.
#include "platform/watch.h"

#include <qel/sync.h>
#include <qel/timestamp.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "cycle.h"
#include "options.h"
#include "platform/env.h"
#include "platform/file.h"
#include "render.h"
#include "usage.h"

namespace qel::cli {

namespace {

using Clock = std::chrono::steady_clock;

struct WatchArgs {
  TreeArgs tree;
  CycleArgs cycle;
  double interval_secs = 300;
  double debounce_secs = 5;
};

// What the user runs to sync this tree at once, past the backoff: watch
// itself never forces. The data directory is named as this run uses it.
[[nodiscard]] std::string force_command(const std::string& dir) {
  std::string command = "qel";
  if (const auto home = platform::get_env("QEL_HOME"); home && !home->empty()) {
    command += " --home " + shell_word(*home);
  }
  return command + " sync --force " + shell_word(dir);
}

// One line per cycle with its time, on standard output: what a journal or a
// log file keeps.
void log_cycle(const CycleOutcome& outcome, const std::string& force) {
  put_line(stdout, watch_line(now_ts(), outcome, force));
}

void log_note(const std::string& text) { put_line(stdout, now_ts() + " " + text); }

// When a cycle that failed or was skipped may be tried again: the record's
// retry time; nothing for state "failing", which waits for --force, or when
// the time is past or cannot be read.
[[nodiscard]] std::optional<Clock::time_point> retry_deadline(const CycleOutcome& outcome) {
  if (outcome.result != Result::Failed && outcome.result != Result::Skipped) return {};
  if (outcome.record.state == SyncState::Failing || !outcome.record.next_retry_after_ts) return {};
  const auto at = parse_timestamp(*outcome.record.next_retry_after_ts);
  if (!at) return {};
  const auto left = *at - std::chrono::system_clock::now();
  if (left <= std::chrono::system_clock::duration::zero()) return {};
  // A little after it, so that the wall clock has passed it when the cycle asks.
  return Clock::now() + std::chrono::ceil<std::chrono::milliseconds>(left) +
         std::chrono::milliseconds(50);
}

[[nodiscard]] Result run_watch(const WatchArgs& args) {
  const auto dir = platform::path_from_utf8(args.tree.dir);
  auto branch = resolve_branch(dir, args.tree.branch);
  if (!branch) {
    put_line(stderr, "qel: " + failure_line(args.tree.branch, branch.error()));
    return Result::Refused;
  }
  auto watcher = platform::Watcher::open(dir);
  if (!watcher) {
    put_line(stderr, "qel: cannot watch " + args.tree.dir + ": " + watcher.error().message());
    return Result::Failed;
  }
  // The branch stays the one found at the start, even when HEAD moves.
  TreeArgs tree = args.tree;
  tree.branch = *branch;
  const auto interval = to_ms(args.interval_secs);
  const auto debounce = to_ms(args.debounce_secs);
  log_note(tree.branch + ": watching " + args.tree.dir + " (debounce " + seconds_text(debounce) +
           ", interval " + seconds_text(interval) + ")");

  const std::string force = force_command(args.tree.dir);
  bool first = true;
  for (;;) {
    const auto outcome = run_cycle(*watcher, tree, args.cycle, false, false);
    log_cycle(outcome, force);
    if (outcome.result == Result::Cancelled || watcher->stop_requested()) break;
    if (first && outcome.result == Result::Refused) return Result::Refused;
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
        return Result::Failed;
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
  return Result::Ok;
}

}  // namespace

void setup_watch(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<WatchArgs>();
  auto* command = app.add_subcommand(
      "watch", "Sync when files change and at an interval, until SIGINT or SIGTERM");
  add_tree_options(*command, args->tree, false);
  add_cycle_options(*command, args->cycle);
  command
      ->add_option("--interval", args->interval_secs, "Seconds between syncs without changes (300)")
      ->type_name("SECS")
      ->check(seconds_between(0.001, 31536000.0));
  command
      ->add_option("--debounce", args->debounce_secs,
                   "Seconds without changes before a sync starts (5)")
      ->type_name("SECS")
      ->check(seconds_between(0.0, 86400.0));
  command->callback([args, &chosen] { chosen = [args] { return run_watch(*args); }; });
}

}  // namespace qel::cli
