// Runs git as a child process under a time limit enforced by a watchdog thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qel {

struct SpawnFailed {};  // git could not be started
/// The time limit expired first; or, with `no_progress`, git said nothing
/// (no byte on either output) for `idle`, the limit of a transfer: the
/// remote, or a credential prompt, stopped answering.
struct Timeout {
  bool no_progress = false;
  std::chrono::milliseconds idle{0};
};
struct Nonzero {
  std::string stderr_text;
};  // the child's whole standard error, untrimmed
struct Io {
  std::error_code error;
};  // waiting for git or reading its status failed
using GitError = std::variant<SpawnFailed, Timeout, Nonzero, Io>;

/// The time limits of the engine's git commands in a working tree; the
/// defaults are the engine's own, and tests shorten them.
struct CommandLimits {
  /// Each command that works on the tree, or asks the remote about its refs.
  std::chrono::milliseconds command = std::chrono::seconds(30);
  /// Each transfer (fetch, push) is bounded by the run's deadline alone, and
  /// ends sooner when git shows no progress (no byte of output) this long.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  /// Each rebase abort or quit that puts the tree back on its branch; it runs
  /// even after a stop request or past a deadline.
  std::chrono::milliseconds abort = std::chrono::seconds(5);
};

/// A run that the caller's stop request ended: not a failure of git's, and
/// never a `Timeout`. Returned by the engine's calls that take a stop token.
struct Cancelled {};

/// The error as one line for diagnostics:
/// `SpawnFailed`, `Timeout`, `Timeout { no_progress_ms: N }`,
/// `Nonzero { stderr: "..." }` or `Io(...)`.
[[nodiscard]] std::string debug_form(const GitError& error);

/// Runs `git` with `args` (one argv entry each, no shell), feeding `stdin_text`
/// when given, and returns its standard output decoded as UTF-8 and trimmed.
/// Blocks until git has ended and the watchdog has been joined; a run past
/// `limit` is killed (with the processes it started) and reported as `Timeout`.
/// Throws FatalError only when the watchdog thread cannot be created.
[[nodiscard]] std::expected<std::string, GitError> run_git(
    std::span<const std::string> args, std::optional<std::string_view> stdin_text,
    std::chrono::nanoseconds limit);

}  // namespace qel
