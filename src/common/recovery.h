// Rebase markers, and interrupted rebases of our own found and undone.
#pragma once

#include <qel/recovery.h>  // IWYU pragma: export

#include <chrono>
#include <filesystem>

#include "common/tree_git.h"

namespace qel {

/// True when the working tree at `dir` has a rebase under way (or left
/// behind): "rebase-merge" or "rebase-apply" in its git directory, or in one
/// that the "gitdir:" lines of its ".git" file name.
[[nodiscard]] bool rebase_marker_present(const std::filesystem::path& dir);

/// True when `dir`/.git is a file whose "gitdir:" lines name a git directory
/// holding "rebase-merge" or "rebase-apply".
[[nodiscard]] bool gitfile_rebase_pending(const std::filesystem::path& dir);

/// Aborts the rebase in progress in the tree at `dir` that `git` runs in,
/// its result dropped; does nothing when no marker is there. Neither the stop
/// request nor the deadline cuts the abort short: it puts the tree back on
/// its branch after either.
void abort_rebase(TreeGit& git, const std::filesystem::path& dir, std::chrono::milliseconds limit);

/// recover_stale_rebase(dir) with `abort_limit` for the abort and the quit.
void recover_stale_rebase(const std::filesystem::path& dir, std::chrono::milliseconds abort_limit);

}  // namespace qel
