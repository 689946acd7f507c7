// `qel watch`: syncs when files of the tree change (after a quiet spell),
// when the remote's branch moves (a cheap look every --poll seconds, or as
// soon as the ref files of a remote on this machine change) and at a
// fixed interval, always honouring the backoff, until a stop signal; what is
// pending at the stop is synced first, within --stop-timeout. Without DIR it
// watches every listed folder in this one process and one wait, each with
// its own quiet spell, looks, backoff and record; their cycles run one at a
// time, the longest overdue first, so a folder in backoff (whose cycle is a
// skip) holds no other back.
#include "platform/watch.h"

#include <qel/folder_list.h>
#include <qel/litter.h>
#include <qel/remote_refs.h>
#include <qel/remote_tip.h>
#include <qel/sync.h>
#include <qel/timestamp.h>
#include <qel/tree_status.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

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

// How long reading where a local remote keeps its refs may take (one git
// that reads the configuration).
constexpr std::chrono::milliseconds kRefsLookupLimit = std::chrono::seconds(10);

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
  // the backoff limits full cycles, not one small request. Watching the list,
  // it is also how often the list is re-read and missing folders looked for.
  double outage_look_secs = 60;
  // Hidden: false asks a remote on this machine every --poll too, as any
  // other (benchmarks of the polling).
  bool watch_remote = true;
  // Hidden: watches beyond this many fail as at the system's limit (tests).
  std::size_t max_watches = 0;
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

// Notes between the cycles' lines, with their time.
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

constexpr const char* kMissing =
    "missing (deleted or moved): skipped until it comes back or is removed";

// What the loop keeps for one folder between its cycles.
struct FolderWatch {
  std::string key{};          // the listed folder's key; empty for a DIR given on the command line
  std::string listed_branch;  // as listed or given; empty: HEAD's at the start
  TreeArgs tree;              // the branch stays the one found at the start, even when HEAD moves
  std::filesystem::path dir;
  std::string label{};  // what its log lines start with: its path when there are several
  std::string force;    // the command that syncs it past the backoff
  // Watched: its tree is in the watcher. Else it waits for its folder to
  // come back (or for the branch to be found) and has no cycles.
  std::optional<platform::Watcher::Root> root{};
  // A remote on this machine whose ref folders are watched: it is looked at
  // when they change, not every --poll. Empty: it is polled.
  std::vector<platform::Watcher::Root> remote_roots{};
  bool remote_changed = false;  // its refs changed since the last look
  // Its refs were watched until a look failed (their folders may be gone, or
  // new ones): polled until a look succeeds, then watched anew.
  bool rewatch_remote = false;
  std::string inactive_why{};  // said once for each new reason
  bool first = true;           // its first cycle is still to come
  Clock::time_point next_cycle{};
  std::optional<Clock::time_point> quiet_until{};  // a change waits for its quiet spell
  std::optional<Clock::time_point> next_look{};    // the next look at the remote
  bool backing_off = false;                        // a look that succeeds ends the wait
  bool force_next = false;                         // the next cycle runs despite the backoff
};

// What ends the watch, when it ends on its own.
enum class End { Stopped, Refused, Failed };

struct Watch {
  const WatchArgs& args;
  platform::Watcher& watcher;
  std::chrono::milliseconds interval, debounce, poll, outage_look;
  // The listed folders, re-read every outage_look: folders added, removed,
  // gone and back. False: the one folder given on the command line, whose
  // loss ends the watch.
  bool listed = false;
  std::vector<FolderWatch> folders{};
  std::optional<Clock::time_point> next_recheck{};
  bool said_limited = false;
  bool said_empty = false;  // "no folders listed yet", said once until there are some

  void note(const FolderWatch& folder, const std::string& text) const {
    log_note(folder.label.empty() ? text : folder.label + ": " + text);
  }

  // Puts the folder's tree into the watcher; false, having said why once,
  // when it is missing, has no branch or cannot be watched.
  [[nodiscard]] bool activate(FolderWatch& folder) {
    std::string why;
    std::error_code ec;
    if (listed && !std::filesystem::is_directory(folder.dir, ec)) {
      why = kMissing;
    } else if (auto branch = resolve_branch(folder.dir, folder.listed_branch); !branch) {
      why = failure_line(folder.listed_branch, branch.error());
    } else if (auto root = watcher.add_root(folder.dir); !root) {
      why = "cannot watch it: " + root.error().message();
    } else {
      folder.tree.branch = *branch;
      folder.root = *root;
      watch_remote(folder);
      folder.inactive_why.clear();
      folder.first = true;
      folder.next_cycle = Clock::now();
      folder.quiet_until.reset();
      folder.next_look.reset();
      folder.backing_off = false;
      // A listed folder's lines start with its path already.
      note(folder, folder.tree.branch + ": watching " + (listed ? "" : folder.tree.dir + " ") +
                       "(debounce " + seconds_text(debounce) + ", interval " +
                       seconds_text(interval) + ", " + looks_text(folder) + ")");
      return true;
    }
    if (why != folder.inactive_why) {
      folder.inactive_why = why;
      if (listed) {
        note(folder, why);
      } else {
        put_line(stderr, "qel: " + why);
      }
    }
    return false;
  }

  [[nodiscard]] std::string looks_text(const FolderWatch& folder) const {
    if (!folder.remote_roots.empty()) return "the remote's refs watched";
    return "poll " + (poll.count() > 0 ? seconds_text(poll) : std::string("off"));
  }

  // Watches the ref folders of a remote on this machine, when it is one and
  // they can be watched (anew, for a remote that was away: its folders may
  // be new ones). Else the remote stays polled.
  void watch_remote(FolderWatch& folder) {
    unwatch_remote(folder);
    folder.rewatch_remote = false;
    if (!args.watch_remote) return;
    const auto refs = local_remote_refs(folder.dir, kRefsLookupLimit);
    if (!refs) return;
    auto top = watcher.add_root(refs->git_dir, platform::Depth::Top);
    if (!top) return;
    auto heads = watcher.add_root(refs->heads);
    if (!heads) {
      watcher.remove_root(*top);
      return;
    }
    folder.remote_roots = {*top, *heads};
    // Out of watches, a change may go unseen: then the remote is polled.
    if (watcher.watches_limited()) unwatch_remote(folder);
  }

  void unwatch_remote(FolderWatch& folder) noexcept {
    for (const auto root : folder.remote_roots) watcher.remove_root(root);
    folder.remote_roots.clear();
    folder.remote_changed = false;
  }

  void unwatch(FolderWatch& folder) noexcept {
    if (folder.root) watcher.remove_root(*folder.root);
    folder.root.reset();
    unwatch_remote(folder);
  }

  // When the next look at the remote comes, but for a change of its refs:
  // at most every outage_look while the backoff holds; every --poll unless
  // its refs are watched.
  [[nodiscard]] std::optional<Clock::time_point> next_look_after(const FolderWatch& folder,
                                                                 Clock::time_point now) const {
    if (folder.backing_off) return now + outage_look;
    if (folder.remote_roots.empty() && poll.count() > 0) return now + poll;
    return {};
  }

  void deactivate(FolderWatch& folder, const std::string& why) {
    unwatch(folder);
    folder.inactive_why = why;
    note(folder, why);
  }

  // The listed folders as the settings file has them now.
  void recheck() {
    if (!listed) return;
    next_recheck = Clock::now() + outage_look;
    const auto list = listed_folders();
    std::erase_if(folders, [&](FolderWatch& folder) {
      const bool kept = std::ranges::any_of(
          list, [&](const ListedFolder& entry) { return entry.key == folder.key; });
      if (!kept) {
        unwatch(folder);
        note(folder, "no longer listed: not watched");
      }
      return !kept;
    });
    for (const auto& entry : list) {
      auto found = std::ranges::find(folders, entry.key, &FolderWatch::key);
      if (found == folders.end()) {
        FolderWatch folder{.key = entry.key,
                           .listed_branch = entry.branch.value_or(""),
                           .tree = args.tree,
                           .dir = platform::path_from_utf8(entry.path),
                           .label = entry.path,
                           .force = force_command(entry.path)};
        folder.tree.dir = entry.path;
        folders.push_back(std::move(folder));
        found = std::prev(folders.end());
      }
      if (!found->root) {
        (void)activate(*found);
      } else if (std::error_code ec; !std::filesystem::is_directory(found->dir, ec)) {
        // Where no change told it (a watched folder's own rename on Windows).
        deactivate(*found, kMissing);
      }
    }
    if (folders.empty() && !said_empty) {
      said_empty = true;
      log_note("no folders listed yet: 'qel add DIR' adds one, seen within " +
               seconds_text(outage_look));
    }
    if (!folders.empty()) said_empty = false;
  }

  // Plans the folder's wait after `outcome`; `changed`: its tree changed
  // while the cycle ran.
  void plan(FolderWatch& folder, const CycleOutcome& outcome, bool changed) {
    // The cycle reached the remote.
    if (folder.rewatch_remote && outcome.result == Result::Ok) watch_remote(folder);
    const auto now = Clock::now();
    folder.next_cycle = now + interval;
    // After a failure or a skip the next try comes as soon as the backoff allows.
    const auto retry = retry_deadline(outcome);
    if (retry && *retry < folder.next_cycle) folder.next_cycle = *retry;
    folder.backing_off = retry.has_value();
    folder.force_next = false;
    // A change seen while the cycle ran may have come after its commit.
    folder.quiet_until.reset();
    if (changed) folder.quiet_until = now + debounce;
    folder.next_look = next_look_after(folder, now);
  }

  // The trees that changed start (or restart) their quiet spell, but
  // `except`, whose cycle decides for itself. Returns whether `except` changed.
  // A tree whose folder went away loses its watch.
  [[nodiscard]] std::expected<bool, End> take_changes(const FolderWatch* except = nullptr) {
    bool except_changed = false;
    const auto changed = watcher.take_changed();
    for (auto& folder : folders) {
      if (std::ranges::find_first_of(folder.remote_roots, changed) != folder.remote_roots.end()) {
        folder.remote_changed = true;
      }
      if (!folder.root || std::ranges::find(changed, *folder.root) == changed.end()) continue;
      if (&folder == except) {
        except_changed = true;
        continue;
      }
      folder.quiet_until = Clock::now() + debounce;
      if (std::error_code ec; !std::filesystem::is_directory(folder.dir, ec)) {
        if (!listed) {
          put_line(stderr, "qel: stopped watching " + folder.tree.dir +
                               ": the folder is gone (deleted or moved)");
          return std::unexpected(End::Refused);
        }
        deactivate(folder, kMissing);
      }
    }
    if (!said_limited && watcher.watches_limited()) {
      said_limited = true;
      put_line(stderr, kLimitedHint);
    }
    return except_changed;
  }

  // One look at the remote: true when a cycle should run now.
  [[nodiscard]] bool look(FolderWatch& folder) {
    folder.remote_changed = false;
    bool changed = false;
    auto moved = run_stoppable(
        watcher,
        [&](StopToken stop) {
          // A network request like a fetch: a silent host ends it at the
          // idle limit, a slow but steady answer only at the cycle's deadline.
          return remote_moved(folder.dir, folder.tree.branch, to_ms(args.cycle.timeout_secs),
                              CommandLimits{}, std::move(stop));
        },
        changed);
    const auto now = Clock::now();
    if (!moved) {
      if (!folder.remote_roots.empty()) {
        unwatch_remote(folder);
        folder.rewatch_remote = true;
      }
      // Unreachable: the interval and the backoff decide.
      folder.next_look = next_look_after(folder, now);
      return false;
    }
    if (folder.rewatch_remote) watch_remote(folder);
    if (folder.backing_off) {
      // The remote answers again: what waited for it goes now.
      folder.backing_off = false;
      folder.force_next = true;
      return true;
    }
    folder.next_look = next_look_after(folder, now);
    return *moved;
  }

  // One cycle of the folder; an End when the watch ends after it.
  [[nodiscard]] std::optional<End> cycle(FolderWatch& folder, bool last) {
    const auto outcome = run_cycle(watcher, folder.tree, args.cycle, folder.force_next, false);
    const std::string at = folder.label.empty() ? now_ts() : now_ts() + " " + folder.label + ":";
    put_line(stdout, watch_line(at, outcome, folder.force));
    auto mine = take_changes(&folder);
    if (!mine) return mine.error();
    if (outcome.result == Result::Cancelled) return End::Stopped;
    const bool was_first = folder.first;
    folder.first = false;
    if (outcome.result == Result::Refused) {
      if (!listed && was_first) return End::Refused;
      if (const auto lost = folder_lost(folder.dir, outcome)) {
        if (!listed) {
          put_line(stderr, "qel: stopped watching " + folder.tree.dir + ": " + *lost);
          return End::Refused;
        }
        deactivate(folder, *lost + ": skipped until it comes back or is removed");
        return {};
      }
    }
    if (!last) plan(folder, outcome, *mine && left_pending(folder, outcome));
    return {};
  }

  // Whether a change seen while the cycle ran still waits for a cycle: the
  // files a pull writes are changes too, and once committed or pulled
  // nothing of them is left. Another cycle for those only would also put
  // off the next look at the remote.
  [[nodiscard]] static bool left_pending(const FolderWatch& folder, const CycleOutcome& outcome) {
    if (outcome.result != Result::Ok) return true;
    const auto uncommitted = has_uncommitted(folder.dir);
    return !uncommitted || *uncommitted;
  }

  // When the folder's next cycle is due.
  [[nodiscard]] static Clock::time_point due(const FolderWatch& folder) {
    return folder.quiet_until ? std::min(*folder.quiet_until, folder.next_cycle)
                              : folder.next_cycle;
  }

  // Runs cycles and looks as they come due, one at a time, the longest
  // overdue first, and waits in between, until a stop.
  [[nodiscard]] End run() {
    recheck();
    for (;;) {
      if (watcher.stop_requested()) return stop(false);
      const auto now = Clock::now();
      FolderWatch* next = nullptr;
      FolderWatch* next_look = nullptr;
      Clock::time_point look_at{};  // next_look's
      auto deadline = next_recheck.value_or(now + interval);
      for (auto& folder : folders) {
        if (!folder.root) continue;
        const auto at = due(folder);
        if (at <= now && (!next || at < due(*next))) next = &folder;
        // A change of its remote's refs makes the look due now.
        const auto looks_at = folder.remote_changed ? std::optional(now) : folder.next_look;
        if (looks_at && *looks_at <= now && (!next_look || *looks_at < look_at)) {
          next_look = &folder;
          look_at = *looks_at;
        }
        deadline = std::min(deadline, at);
        if (looks_at) deadline = std::min(deadline, *looks_at);
      }
      if (next) {
        if (auto end = cycle(*next, false)) return *end;
        // A stop during the cycle: what it synced is not pending.
        if (watcher.stop_requested()) next->quiet_until.reset();
        continue;
      }
      if (next_look) {
        const bool go = look(*next_look);
        if (auto mine = take_changes(next_look); !mine) {
          return mine.error();
        } else if (*mine) {
          next_look->quiet_until = Clock::now() + debounce;
        }
        if (go) next_look->next_cycle = Clock::now();
        continue;
      }
      if (next_recheck && now >= *next_recheck) {
        recheck();
        continue;
      }
      auto wake = watcher.wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      if (!wake) {
        put_line(stderr, "qel: watching failed: " + wake.error().message());
        return End::Failed;
      }
      switch (*wake) {
        case platform::Wake::Stopped: return stop(true);
        case platform::Wake::Stopping: return stop(false);
        case platform::Wake::Changed:
          if (auto taken = take_changes(); !taken) return taken.error();
          break;
        case platform::Wake::Notified:
        case platform::Wake::TimedOut: break;
      }
    }
  }

  // A stop between cycles: one last cycle of each folder where a change
  // waits, else the end. Changes already queued count: they came before the
  // stop was read. A final stop (a second signal, the grace spent) leaves no
  // last cycle.
  [[nodiscard]] End stop(bool final) {
    while (!final) {
      auto wake = watcher.wait(std::chrono::milliseconds(0));
      if (!wake || *wake == platform::Wake::TimedOut) break;
      if (*wake == platform::Wake::Stopped) final = true;
    }
    for (const auto changed = watcher.take_changed(); auto& folder : folders) {
      if (folder.root && std::ranges::find(changed, *folder.root) != changed.end()) {
        folder.quiet_until = Clock::now();
      }
    }
    for (auto& folder : folders) {
      if (final) break;
      if (!folder.root || !folder.quiet_until) continue;
      note(folder, folder.tree.branch + ": stopping after one last sync");
      if (auto end = cycle(folder, true); end && *end != End::Stopped) return *end;
      final = watcher.wait(std::chrono::milliseconds(0)) == platform::Wake::Stopped;
    }
    return End::Stopped;
  }
};

[[nodiscard]] Result run_watch(const WatchArgs& args, bool listed) {
  platform::WatchOptions options;
  if (!args.cycle.include_temp)
    options.ignore = [](std::string_view name) { return is_litter(name); };
  options.stop_grace = to_ms(args.stop_timeout_secs);
  options.max_watches = args.max_watches;
  auto watcher = platform::Watcher::open({}, options);
  if (!watcher) {
    put_line(stderr, "qel: cannot watch: " + watcher.error().message());
    return Result::Failed;
  }
  Watch watch{.args = args,
              .watcher = *watcher,
              .interval = to_ms(args.interval_secs),
              .debounce = to_ms(args.debounce_secs),
              .poll = to_ms(args.poll_secs),
              .outage_look = to_ms(args.outage_look_secs),
              .listed = listed};
  if (!listed) {
    FolderWatch folder{.listed_branch = args.tree.branch,
                       .tree = args.tree,
                       .dir = platform::path_from_utf8(args.tree.dir),
                       .force = force_command(args.tree.dir)};
    if (!watch.activate(folder)) {
      return folder.inactive_why.starts_with("cannot watch") ? Result::Failed : Result::Refused;
    }
    watch.folders.push_back(std::move(folder));
  }
  watch.said_limited = watcher->watches_limited();
  if (watch.said_limited) put_line(stderr, kLimitedHint);
  switch (watch.run()) {
    case End::Refused: return Result::Refused;
    case End::Failed: return Result::Failed;
    case End::Stopped: break;
  }
  if (listed) {
    log_note("stopped");
  } else {
    watch.note(watch.folders.front(), watch.folders.front().tree.branch + ": stopped");
  }
  return Result::Ok;
}

}  // namespace

void setup_watch(CLI::App& app, CommandRun& chosen) {
  auto args = std::make_shared<WatchArgs>();
  auto* command = app.add_subcommand(
      "watch",
      "Sync when files change, when the remote moves and at an interval, until stopped "
      "(SIGINT, SIGTERM, SIGHUP); without DIR every listed folder");
  add_tree_options(*command, args->tree, false);
  auto* dir_option = command->get_option("dir");
  dir_option->description(
      "The working tree; none: every listed folder (qel add), the list re-read every minute");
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
  command->add_flag("!--no-watch-remote", args->watch_remote)->group("");
  command->add_option("--max-watches", args->max_watches)->group("");
  command->callback([args, dir_option, &chosen] {
    // No DIR: the listed folders (qel add), whatever the current directory.
    const bool listed = dir_option->count() == 0;
    chosen = [args, listed] { return run_watch(*args, listed); };
  });
}

}  // namespace qel::cli
