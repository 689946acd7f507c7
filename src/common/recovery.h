// Markers of interrupted work (a rebase, a tree update) found, and that work
// finished or undone.
#pragma once

#include <qel/recovery.h>  // IWYU pragma: export

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/tree_git.h"
#include "common/tree_update.h"

namespace qel {

/// True when the working tree at `dir` has a rebase under way (or left
/// behind): "rebase-merge" or "rebase-apply" in its git directory, or in one
/// that the "gitdir:" lines of its ".git" file name.
[[nodiscard]] bool rebase_marker_present(const std::filesystem::path& dir);

/// True when `dir`/.git is a file whose "gitdir:" lines name a git directory
/// holding "rebase-merge" or "rebase-apply".
[[nodiscard]] bool gitfile_rebase_pending(const std::filesystem::path& dir);

/// Aborts the rebase in progress in the tree at `dir` that `git` runs in;
/// does nothing when no marker is there. Neither the stop request nor the
/// deadline cuts the abort short: it puts the tree back on its branch after
/// either. Returns the abort's error when a marker is still there after it.
std::optional<GitError> abort_rebase(TreeGit& git, const std::filesystem::path& dir,
                                     std::chrono::milliseconds limit);

/// The branch that the rebase in `git_dir` was rebasing, as "main"; empty
/// when no rebase state names one.
[[nodiscard]] std::string rebasing_branch(const std::filesystem::path& git_dir);

/// recover_stale_rebase(dir) with `abort_limit` for the abort and the quit.
void recover_stale_rebase(const std::filesystem::path& dir, std::chrono::milliseconds abort_limit);

/// What finish_tree_update found.
enum class TreeRecovery {
  Nothing,   // no marker
  Finished,  // the tree had been updated: the branch was moved too
  Undone,    // the tree had not: what the step wrote is back as it was
};

/// Finishes or undoes a tree update that a marker names, before anything
/// else of a cycle runs. Undoing puts back every path the step changes whose
/// file holds the new version or a part of it, and keeps any other content
/// (an edit the user made since), so no partly written file is ever committed.
[[nodiscard]] std::expected<TreeRecovery, TreeUpdateFailed> finish_tree_update(
    TreeGit& git, const std::filesystem::path& git_dir);

}  // namespace qel
