// The checks that the pull, the sync cycle, the clone and the status make
// before any git command runs.
#pragma once

#include <qel/sync_failure.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace qel {

/// The refusal InvalidBranch unless git would take `branch` as a branch name
/// and nothing else (no refspec syntax, no option).
[[nodiscard]] std::expected<void, SyncFailure> check_branch(std::string_view branch);

/// The refusal InvalidPath unless `dir` reaches git exactly as UTF-8.
[[nodiscard]] std::expected<void, SyncFailure> check_exact_path(const std::filesystem::path& dir);

/// check_exact_path, and the refusal InvalidPath for an empty path too.
[[nodiscard]] std::expected<void, SyncFailure> check_path(const std::filesystem::path& dir);

}  // namespace qel
