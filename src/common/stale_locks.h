// The lock files that a killed git leaves in the git directory, which fail
// every later command until removed: those a killed run of ours left are
// removed, any other is named for the user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel {

/// The lock files of git's that `git_dir` holds: every "*.lock" at its top
/// (but the engine's own tree lock) and under "refs", "logs", "rebase-merge"
/// and "rebase-apply", and those of the common directory that a linked
/// worktree's "commondir" names.
[[nodiscard]] std::vector<std::filesystem::path> git_lock_files(
    const std::filesystem::path& git_dir);

/// A lock file that may belong to a git that is running now.
struct ForeignLock {
  std::filesystem::path path;
};

/// Removes the lock files that a killed run of ours left: with `run_started`
/// (the killed run's marker time), those written no earlier than it. The
/// first other one is returned and nothing more is removed after it.
[[nodiscard]] std::expected<void, ForeignLock> clear_stale_locks(
    const std::filesystem::path& git_dir,
    std::optional<std::filesystem::file_time_type> run_started);

/// "remove <name> if no git is running", the name relative to `dir` when it
/// lies inside it.
[[nodiscard]] std::string foreign_lock_advice(const ForeignLock& lock,
                                              const std::filesystem::path& dir);

}  // namespace qel
