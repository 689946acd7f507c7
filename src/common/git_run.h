// The runner behind run_git, with the controls that the engine's own callers
// and the tests need: a stop request and the bounds of a run's ending.
#pragma once

#include <qel/git.h>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace qel {

/// How long a run may take to end once git is to stop. The defaults are the
/// engine's; tests shorten them.
struct GitRunBounds {
  // How long the runner keeps reading after the kill, for output that a
  // descendant outside git's process group still holds open.
  std::chrono::milliseconds drain{2000};
};

/// run_git, which also ends when `stop` is requested. A stop request ends the
/// running git at once through the same kill as an expired limit (POSIX: its
/// process group; Windows: its job), and the call then returns `Timeout` as
/// promptly as a time-out does; the caller tells the two apart by its token.
/// A stop requested before the call starts no git and returns `Timeout`. A
/// stop requested after git was reported complete changes nothing.
[[nodiscard]] std::expected<std::string, GitError> run_git_stoppable(
    std::span<const std::string> args, std::optional<std::string_view> stdin_text,
    std::chrono::nanoseconds limit, std::stop_token stop, const GitRunBounds& bounds = {});

}  // namespace qel
