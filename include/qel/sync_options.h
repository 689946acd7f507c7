// What a caller chooses for one sync cycle or clone, and the phases it reports.
#pragma once

#include <qel/conflict.h>       // IWYU pragma: export
#include <qel/folder_record.h>  // IWYU pragma: export
#include <qel/git.h>
#include <qel/stop_token.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qel {

/// The phases a cycle reports while it runs.
enum class SyncPhase { Recovering, Committing, Fetching, Rebasing, Pushing, Done };

struct SyncOptions {
  /// Empty: a message naming the host and the time.
  std::string commit_message;
  /// What the merge does with a path both sides changed: by default the
  /// remote's version stays at the path and the local one is kept beside it.
  ConflictPolicy conflicts = ConflictPolicy::KeepBoth;
  /// The whole cycle's time; each git command gets its own limit or what is
  /// left of this, whichever is shorter. Transfers have no limit of their own
  /// but the idle one (limits.idle), so a long one ends only at this.
  std::chrono::milliseconds deadline = std::chrono::minutes(30);
  /// The commands' own limits; tests shorten or lengthen them.
  CommandLimits limits;
  /// How long to wait for another sync or pull of the same tree to finish.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(5);
  /// The record the outcome goes to: the one "sync" record, or the folder's
  /// own (its backoff is then the folder's alone).
  RecordChoice record = RecordChoice::Sync;
  /// A stop request kills the running git at once; the cycle returns
  /// Cancelled with the tree back on its branch.
  StopToken stop;
  /// True: commit editors' temporary and lock files too (see litter.h),
  /// which the cycle otherwise leaves out.
  bool include_temp = false;
  /// Called on the cycle's own thread as each phase begins.
  std::function<void(SyncPhase)> on_phase;
  /// The clone's: given git's progress text of the fetch (its standard
  /// error, "\r"-separated updates and all) piece by piece as it comes, on
  /// the clone's own thread, for a terminal. Must not throw.
  std::function<void(std::string_view)> on_progress;
  /// True: when the remote branch was rewritten (it no longer holds the
  /// commit this tree last synced with), keep the remote's history and replay
  /// onto it only the local commits that were never on the remote. False:
  /// the cycle fails before it merges or pushes anything.
  bool accept_rewrite = false;
  /// For tests: true computes the merge in the private worktree under the
  /// git directory, the path a git before 2.38 takes, whatever git runs.
  bool worktree_merge = false;
  /// For tests: asked at each named point of the cycle ("committed",
  /// "fetched", the private worktree's "worktree-added", "merged", the tree update's
  /// "marker-written", "tree-read", "ref-updated", and "pushed"); true ends the cycle there at
  /// once, leaving everything as a kill at that point would.
  std::function<bool(std::string_view point)> seam;
};

/// The phase's stable lower-case name, as the command line's JSON writes it.
[[nodiscard]] std::string_view to_string(SyncPhase phase) noexcept;

}  // namespace qel
