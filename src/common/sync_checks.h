// The checks that the sync cycle, the clone and the status make before any
// git command runs, and the failures they give.
#pragma once

#include <qel/sync_cycle.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel {

/// A refusal: nothing ran, nothing changed.
[[nodiscard]] SyncFailure refusal(Refusal why, std::string message);

/// A failed git command of `step`, its error unchanged.
[[nodiscard]] SyncFailure git_failure(SyncStep step, GitError error, std::string_view what);

/// The refusal InvalidBranch unless git would take `branch` as a branch name
/// and nothing else (no refspec syntax, no option).
[[nodiscard]] std::expected<void, SyncFailure> check_branch(std::string_view branch);

/// The refusal InvalidPath unless `dir` reaches git exactly as UTF-8.
[[nodiscard]] std::expected<void, SyncFailure> check_path(const std::filesystem::path& dir);

/// True when git's standard error says that `-C <dir>` is no repository.
[[nodiscard]] bool says_not_a_repository(const GitError& error);

}  // namespace qel
