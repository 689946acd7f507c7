// The runner behind run_git, with the controls that the engine's own callers
// and the tests need: a stop request and the bounds of a run's ending.
#pragma once

#include <qel/git.h>
#include <qel/stop_token.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qel {

/// How long a run may take to end once git is to stop. The defaults are the
/// engine's; tests shorten them.
///
/// At the limit (or a stop request) the watchdog asks git's process group to
/// end (POSIX: SIGTERM, on which git removes its lock files) and kills the
/// group `term_grace` later at the latest (Windows: the job is killed at
/// once). The runner then reads for at most `drain` more, for output that a
/// descendant outside the group holds open. So a run that the limit ends
/// returns within limit + term_grace + drain, 3 s past the limit by default.
/// The drain also follows git's own end: a daemon that git started and that
/// keeps git's output open delays a finished run by at most `drain` (POSIX).
struct GitRunBounds {
  std::chrono::milliseconds term_grace{1000};
  std::chrono::milliseconds drain{2000};
  /// Above zero: git is also ended, as at the limit, once it has written
  /// nothing on either output for this long, and the run reports
  /// `Timeout{.no_progress = true}`. For transfers run with "--progress".
  std::chrono::milliseconds idle{0};
  /// Given git's standard error piece by piece as it comes, on the caller's
  /// thread: the progress of a transfer, for a terminal. Must not throw.
  std::function<void(std::string_view)> on_stderr{};
};

/// The variables by which git would take its repository from the environment
/// instead of from "-C <dir>" (the set `git rev-parse --local-env-vars`
/// prints); git's children of the engine run without them.
[[nodiscard]] std::span<const std::string_view> repository_local_env() noexcept;

/// What a run that a stop request may end returns: git's own cases, or
/// `Cancelled` when the stop request ended it.
using RunError = std::variant<SpawnFailed, Timeout, Nonzero, Io, Cancelled>;

/// The run's error as a GitError; nullopt for `Cancelled`, which has none.
[[nodiscard]] std::optional<GitError> git_error(const RunError& error);

/// The deadline `limit` from now, or none when it lies beyond what the clock
/// can hold (a wait then has no end). A limit of zero or less is now.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::nanoseconds limit);

/// What a successful run returns of git's standard output.
enum class OutputForm {
  Text,   // decoded as UTF-8 (invalid bytes replaced) and trimmed
  Bytes,  // unchanged: paths of `-z` output, which need not be UTF-8
};

/// run_git, which also ends when `stop` is requested. A stop request ends the
/// running git at once through the same path as an expired limit (POSIX:
/// SIGTERM to its process group, SIGKILL after the grace; Windows: its job is
/// killed), and the call then returns `Cancelled` within term_grace + drain of
/// the request. A stop requested before the call starts no git and returns
/// `Cancelled`. A stop requested after git was reported complete changes nothing.
[[nodiscard]] std::expected<std::string, RunError> run_git_stoppable(
    std::span<const std::string> args, std::optional<std::string_view> stdin_text,
    std::chrono::nanoseconds limit, const StopToken& stop, const GitRunBounds& bounds = {},
    OutputForm output = OutputForm::Text);

/// What a git run that ended by itself left: its exit status and its
/// standard output as bytes, neither decoded nor trimmed (the "-z" forms name
/// paths in bytes that need not be UTF-8), with its standard error as text.
struct GitOutput {
  int exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_text;
};

/// As run_git_stoppable, for commands whose exit status is an answer rather
/// than a failure ("merge-tree" exits 1 on a conflict, with the result on its
/// standard output): any exit status is a success. Fails only with
/// SpawnFailed, Timeout, Cancelled and Io.
[[nodiscard]] std::expected<GitOutput, RunError> run_git_output(
    std::span<const std::string> args, std::optional<std::string_view> stdin_text,
    std::chrono::nanoseconds limit, const StopToken& stop);

}  // namespace qel
