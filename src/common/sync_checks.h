// The checks that the pull, the sync cycle, the clone and the status make
// before any git command runs.
#pragma once

#include <qel/sync_failure.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/porcelain.h"
#include "common/tree_git.h"

namespace qel {

/// The refusal InvalidBranch unless git would take `branch` as a branch name
/// and nothing else (no refspec syntax, no option).
[[nodiscard]] std::expected<void, SyncFailure> check_branch(std::string_view branch);

/// The refusal InvalidPath unless `dir` reaches git exactly as UTF-8.
[[nodiscard]] std::expected<void, SyncFailure> check_exact_path(const std::filesystem::path& dir);

/// check_exact_path, and the refusal InvalidPath for an empty path too.
[[nodiscard]] std::expected<void, SyncFailure> check_path(const std::filesystem::path& dir);

/// The refusal InvalidMessage for a message of white space alone, which git
/// would refuse at every commit; an empty message (the default one) passes.
[[nodiscard]] std::expected<void, SyncFailure> check_message(std::string_view message);

/// The refusal NotARepository unless `dir` is the top of the working tree
/// that git finds from it: a ".git" that is no repository would otherwise
/// send every command to a repository that encloses `dir`. A command that
/// cannot run is a failure of `step`.
[[nodiscard]] std::expected<void, SyncFailure> check_own_tree(TreeGit& git,
                                                              const std::filesystem::path& dir,
                                                              SyncStep step);

/// The refusal NoOrigin unless the keys of `git config -z --list` name a
/// remote "origin".
[[nodiscard]] std::expected<void, SyncFailure> check_origin(std::span<const std::string> keys,
                                                            std::string_view dir_text);

/// The refusal InProgress while the git directory shows a merge, cherry-pick
/// or revert under way, or a sequence of them: the user's own work.
[[nodiscard]] std::expected<void, SyncFailure> check_no_operation(
    const std::filesystem::path& git_dir, std::string_view dir_text);

/// The refusal InProgress while the scan shows unmerged files, which a commit
/// would take with their conflict markers.
[[nodiscard]] std::expected<void, SyncFailure> check_merged(const StatusScan& scan,
                                                            std::string_view dir_text);

/// The refusal NestedRepository when the scan shows folders that are
/// repositories of their own (`add -A` would commit a bare gitlink, or fail
/// on one without a commit), other than the submodules ".gitmodules" lists.
[[nodiscard]] std::expected<void, SyncFailure> check_nested(TreeGit& git,
                                                            const std::filesystem::path& dir,
                                                            const StatusScan& scan);

}  // namespace qel
