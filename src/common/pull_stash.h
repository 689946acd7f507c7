// The local changes that a pull sets aside in git's stash while it rebases,
// and puts back afterwards.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/tree_git.h"

namespace qel {

/// Stashes the tree's changes, untracked files included, and returns the
/// commit of the stash entry this call made; nullopt when there was nothing
/// to stash (or the stash failed). Runs to its end whatever the stop request
/// says: a stash cut short would leave the changes half set aside.
[[nodiscard]] std::optional<std::string> stash_changes(TreeGit& git,
                                                       std::chrono::milliseconds limit);

/// Puts back the stash entry `commit` (made by stash_changes) and drops it.
/// Returns nullopt once it is back in the tree; else the entry's name
/// ("stash@{0}"), which then holds the changes untouched: when they would
/// not apply cleanly onto what HEAD is now, or git failed. Entries that other
/// programs made are never touched. Runs to its end, as stash_changes does.
[[nodiscard]] std::optional<std::string> restore_changes(TreeGit& git, const std::string& commit,
                                                         std::chrono::milliseconds limit);

}  // namespace qel
