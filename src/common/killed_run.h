// What a killed run of the engine left in a working tree (a rebase under way,
// a detached HEAD), undone without losing anything the tree holds.
#pragma once

#include <qel/conflict.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tree_git.h"
#include "common/tree_update.h"

namespace qel {

/// The ref that holds what the tree held beyond HEAD, from before the abort
/// until it is back in the tree: a kill in between finds it there.
inline constexpr std::string_view kSavedChangesRef = "refs/qel/recovery/saved";
/// The last saved changes, kept after they were put back.
inline constexpr std::string_view kRecoveredChangesRef = "refs/qel/recovery/last";

/// What a recovery did.
struct RecoveredRun {
  bool undone = false;  // a rebase was aborted or a detached HEAD put back on the branch
  // The saved changes that could not go back where they were: the tree's
  // version stays at the path, the saved one is beside it.
  std::vector<Conflict> kept;
};

/// Who the copies of changes that cannot go back are named after, and when.
struct CopyNaming {
  std::string host;
  std::chrono::system_clock::time_point now;
};

/// When a rebase is under way in the tree at `dir` or HEAD is detached:
/// saves what the tree holds beyond HEAD as a commit under kSavedChangesRef,
/// aborts the rebase (`abort_limit` for it), puts HEAD back on `branch` (as
/// "main") and puts the saved changes back; a change the abort made
/// impossible to put back as it was is written beside its path, named as a
/// conflict copy. Saved changes that a killed recovery left are put back
/// first. Neither the stop request nor the deadline of `git` cuts it short.
/// The caller counts the abort (count_recovered_abort).
[[nodiscard]] std::expected<RecoveredRun, TreeUpdateFailed> recover_killed_run(
    TreeGit& git, const std::filesystem::path& dir, std::string_view branch,
    const CopyNaming& naming, std::chrono::milliseconds abort_limit);

/// Counts one rebase found and recovered in the sync record's
/// `recovered_aborts`; a failed save is dropped: the count is bookkeeping.
void count_recovered_abort();

}  // namespace qel
