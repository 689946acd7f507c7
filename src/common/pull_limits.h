// The pull with its time limits chosen by the caller, so that tests need not
// wait out the real ones. Applications call pull_branch of <qel/sync.h>.
#pragma once

#include <qel/git.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

namespace qel {

/// The limits of one pull; the defaults are those of pull_branch(branch, dir).
struct PullLimits {
  std::chrono::milliseconds command = std::chrono::seconds(30);  // stash, fetch, rebase
  std::chrono::milliseconds abort = std::chrono::seconds(5);     // each rebase abort or quit
  std::chrono::milliseconds tree_lock_wait = std::chrono::seconds(5);
};

/// pull_branch(branch, dir) under `limits`.
[[nodiscard]] std::expected<void, GitError> pull_branch(std::string_view branch,
                                                        const std::filesystem::path& dir,
                                                        const PullLimits& limits);

/// recover_stale_rebase(dir) with `abort_limit` for the abort and the quit.
void recover_stale_rebase(const std::filesystem::path& dir, std::chrono::milliseconds abort_limit);

}  // namespace qel
