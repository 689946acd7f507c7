// `qel watch`: syncs when files of the tree change (after a quiet spell),
// when the remote's branch moves (a cheap look every --poll seconds) and at a
// fixed interval, always honouring the backoff, until a stop signal; what is
// pending at the stop is synced first, within --stop-timeout.
#include "platform/watch.h"

#include <qel/litter.h>
#include <qel/remote_tip.h>
#include <qel/sync.h>
#include <qel/timestamp.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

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

// How long one look at the remote may take.
constexpr std::chrono::milliseconds kLookLimit = std::chrono::seconds(30);

// Said once: the watch goes on, on its looks at the remote and its interval.
constexpr const char* kLimitedHint =
    "qel: the system's limit of inotify watches is reached: changes in some folders are seen only "
    "at the next --poll or --interval sync; raise the limit with "
    "'sudo sysctl fs.inotify.max_user_watches=524288' (and in /etc/sysctl.d to keep it)";

struct WatchArgs {
  TreeArgs tree;
  CycleArgs cycle;
  double interval_secs = 300;
  double debounce_secs = 5;
  double poll_secs = 10;
  double stop_timeout_secs = 10;
  // Hidden: how often the remote is looked at while the backoff holds (tests).
  // While the backoff holds, the remote is looked at no more often than this:
  // the backoff limits full cycles, not one small request.
  double outage_look_secs = 60;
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

// Why the watch ends for good after a cycle: its folder is no longer the
// working tree it watched. Restarting cannot help, so the exit code says
// "refused".
[[nodiscard]] std::optional<std::string> folder_lost(const std::filesystem::path& dir,
                                                     const CycleOutcome& outcome) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return "the folder is gone (deleted or moved)";
  if (outcome.failure && outcome.failure->refusal == Refusal::NotARepository) {
    return "the folder is no longer a git working tree";
  }
  return {};
}

// What the loop keeps for one folder between its cycles.
struct FolderWatch {
  TreeArgs tree;  // the branch stays the one found at the start, even when HEAD moves
  std::filesystem::path dir;
  Clock::time_point next_cycle;
  std::optional<Clock::time_point> quiet_until;  // a change waits for its quiet spell
  std::optional<Clock::time_point> next_look;    // the next look at the remote
  bool backing_off = false;                      // a look that succeeds ends the wait
  bool force = false;                            // the next cycle runs despite the backoff
};

// What ends the wait between two cycles.
enum class Next { Cycle, LastCycle, Stop, Lost };

struct Watch {
  const WatchArgs& args;
  platform::Watcher& watcher;
  std::chrono::milliseconds interval, debounce, poll, outage_look;

  // Plans the wait after `outcome`.
  void plan(FolderWatch& folder, const CycleOutcome& outcome) const {
    const auto now = Clock::now();
    folder.next_cycle = now + interval;
    // After a failure or a skip the next try comes as soon as the backoff allows.
    const auto retry = retry_deadline(outcome);
    if (retry && *retry < folder.next_cycle) folder.next_cycle = *retry;
    folder.backing_off = retry.has_value();
    folder.force = false;
    // A change seen while the cycle ran may have come after its commit.
    folder.quiet_until.reset();
    if (outcome.tree_changed) folder.quiet_until = now + debounce;
    folder.next_look.reset();
    if (folder.backing_off) {
      folder.next_look = now + outage_look;
    } else if (poll.count() > 0) {
      folder.next_look = now + poll;
    }
  }

  // One look at the remote: true when a cycle should run now.
  [[nodiscard]] bool look(FolderWatch& folder) const {
    bool changed = false;
    auto moved = run_stoppable(
        watcher,
        [&](StopToken stop) {
          return remote_moved(folder.dir, folder.tree.branch, kLookLimit, std::move(stop));
        },
        changed);
    if (changed) folder.quiet_until = Clock::now() + debounce;
    const auto now = Clock::now();
    if (!moved) {
      // Unreachable: the interval and the backoff decide.
      folder.next_look = now + (folder.backing_off ? outage_look : poll);
      return false;
    }
    if (folder.backing_off) {
      // The remote answers again: what waited for it goes now.
      folder.backing_off = false;
      folder.force = true;
      return true;
    }
    folder.next_look = now + poll;
    return *moved;
  }

  // Waits for the next reason to run a cycle.
  [[nodiscard]] Next wait(FolderWatch& folder) const {
    for (;;) {
      if (watcher.stop_requested()) return stop(folder, false);
      auto deadline =
          folder.quiet_until ? std::min(*folder.quiet_until, folder.next_cycle) : folder.next_cycle;
      if (folder.next_look) deadline = std::min(deadline, *folder.next_look);
      const auto now = Clock::now();
      if (now >= deadline) {
        if (now >= folder.next_cycle || (folder.quiet_until && now >= *folder.quiet_until)) {
          return Next::Cycle;
        }
        if (look(folder)) return Next::Cycle;
        continue;
      }
      auto wake = watcher.wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      if (!wake) {
        put_line(stderr, "qel: watching " + folder.tree.dir + " failed: " + wake.error().message());
        return Next::Stop;
      }
      switch (*wake) {
        case platform::Wake::Stopped: return stop(folder, true);
        case platform::Wake::Stopping: return stop(folder, false);
        case platform::Wake::Changed:
          folder.quiet_until = Clock::now() + debounce;
          if (std::error_code ec; !std::filesystem::is_directory(folder.dir, ec)) return Next::Lost;
          break;
        case platform::Wake::Notified:
        case platform::Wake::TimedOut: break;
      }
    }
  }

  // A stop between cycles: one last cycle when a change waits, else the end.
  // Changes already queued count: they came before the stop was read.
  // A final stop (a second signal, the grace spent) leaves no last cycle.
  [[nodiscard]] Next stop(FolderWatch& folder, bool final) const {
    while (!final) {
      auto wake = watcher.wait(std::chrono::milliseconds(0));
      if (!wake || *wake == platform::Wake::TimedOut) break;
      if (*wake == platform::Wake::Stopped) final = true;
      if (*wake == platform::Wake::Changed) folder.quiet_until = Clock::now();
    }
    return folder.quiet_until && !final ? Next::LastCycle : Next::Stop;
  }
};

[[nodiscard]] Result run_watch(const WatchArgs& args) {
  const auto dir = platform::path_from_utf8(args.tree.dir);
  auto branch = resolve_branch(dir, args.tree.branch);
  if (!branch) {
    put_line(stderr, "qel: " + failure_line(args.tree.branch, branch.error()));
    return Result::Refused;
  }
  platform::WatchOptions options;
  if (!args.cycle.include_temp)
    options.ignore = [](std::string_view name) { return is_litter(name); };
  options.stop_grace = to_ms(args.stop_timeout_secs);
  auto watcher = platform::Watcher::open(dir, options);
  if (!watcher) {
    put_line(stderr, "qel: cannot watch " + args.tree.dir + ": " + watcher.error().message());
    return Result::Failed;
  }
  FolderWatch folder{.tree = args.tree,
                     .dir = dir,
                     .next_cycle = {},
                     .quiet_until = {},
                     .next_look = {},
                     .backing_off = false};
  folder.tree.branch = *branch;
  const Watch watch{.args = args,
                    .watcher = *watcher,
                    .interval = to_ms(args.interval_secs),
                    .debounce = to_ms(args.debounce_secs),
                    .poll = to_ms(args.poll_secs),
                    .outage_look = to_ms(args.outage_look_secs)};
  bool said_limited = watcher->watches_limited();
  if (said_limited) put_line(stderr, kLimitedHint);
  log_note(folder.tree.branch + ": watching " + args.tree.dir + " (debounce " +
           seconds_text(watch.debounce) + ", interval " + seconds_text(watch.interval) + ", poll " +
           (watch.poll.count() > 0 ? seconds_text(watch.poll) : std::string("off")) + ")");

  const std::string force = force_command(args.tree.dir);
  bool first = true;
  bool last = false;
  for (;;) {
    const auto outcome = run_cycle(*watcher, folder.tree, args.cycle, folder.force, false);
    log_cycle(outcome, force);
    if (outcome.result == Result::Cancelled || last || watcher->stop_requested()) break;
    if (first && outcome.result == Result::Refused) return Result::Refused;
    first = false;
    if (outcome.result == Result::Refused) {
      if (const auto lost = folder_lost(dir, outcome)) {
        put_line(stderr, "qel: stopped watching " + args.tree.dir + ": " + *lost);
        return Result::Refused;
      }
    }
    watch.plan(folder, outcome);
    const Next next = watch.wait(folder);
    if (!said_limited && watcher->watches_limited()) {
      said_limited = true;
      put_line(stderr, kLimitedHint);
    }
    if (next == Next::Stop) break;
    if (next == Next::Lost) {
      put_line(stderr, "qel: stopped watching " + args.tree.dir +
                           ": the folder is gone (deleted or moved)");
      return Result::Refused;
    }
    last = next == Next::LastCycle;
    if (last) log_note(folder.tree.branch + ": stopping after one last sync");
  }
  log_note(folder.tree.branch + ": stopped");
  return Result::Ok;
}

}  // namespace

void setup_watch(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<WatchArgs>();
  auto* command = app.add_subcommand(
      "watch",
      "Sync when files change, when the remote moves and at an interval, until stopped "
      "(SIGINT, SIGTERM, SIGHUP)");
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
  command
      ->add_option("--poll", args->poll_secs,
                   "Seconds between looks at the remote's branch; 0: never (10)")
      ->type_name("SECS")
      ->check(seconds_between(0.0, 86400.0));
  command
      ->add_option("--stop-timeout", args->stop_timeout_secs,
                   "Seconds a stop leaves for syncing what is pending; 0: cancel at once (10)")
      ->type_name("SECS")
      ->check(seconds_between(0.0, 3600.0));
  command->add_option("--outage-look", args->outage_look_secs)
      ->check(seconds_between(0.001, 3600.0))
      ->group("");
  command->callback([args, &chosen] { chosen = [args] { return run_watch(*args); }; });
}

}  // namespace qel::cli
