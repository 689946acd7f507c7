// The cheap look at the remote that a watch takes between its syncs: one
// request for the branch's tip, compared with what the last fetch saw.
#pragma once

#include <qel/git.h>
#include <qel/stop_token.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>
#include <variant>

namespace qel {

/// A look that failed: git's error (the remote unreachable, say) or the
/// caller's stop request.
using RemoteLookError = std::variant<GitError, Cancelled>;

/// True when origin's `refs/heads/<branch>` (one `git ls-remote`) differs
/// from the tree's `refs/remotes/origin/<branch>`, a branch gone from either
/// side included; false when they agree. The request is a transfer's: the
/// transport's tuning (ssh's keep-alives aside, which the idle limit makes
/// needless), bounded by `deadline` and ended once git has been silent for
/// `limits.idle` (`Timeout{.no_progress}`, a silent host). The tracking ref
/// is read from its file where git keeps it in one, else by git within
/// `limits.command`. A stop request ends it at once.
[[nodiscard]] std::expected<bool, RemoteLookError> remote_moved(const std::filesystem::path& dir,
                                                                std::string_view branch,
                                                                std::chrono::milliseconds deadline,
                                                                const CommandLimits& limits,
                                                                StopToken stop);

}  // namespace qel
