// Pulls a working tree from its "origin" remote and records each outcome.
#pragma once

#include <qel/folder_record.h>  // IWYU pragma: export
#include <qel/git.h>
#include <qel/git_text.h>  // IWYU pragma: export
#include <qel/outcome.h>   // IWYU pragma: export
#include <qel/recovery.h>  // IWYU pragma: export
#include <qel/stop_token.h>
#include <qel/sync_failure.h>
#include <qel/timestamp.h>  // IWYU pragma: export

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qel {

/// Brings the working tree at `dir` up to date with "origin/<branch>":
/// recovers what a killed sync or pull left (its rebase undone, every change
/// of the tree kept), refuses a rebase that is the user's own, stashes local
/// changes, fetches and rebases with "-X theirs",
/// then puts the stashed changes back (a stash it cannot apply cleanly stays
/// in the stash list, and the pull's own result is returned).
/// Returns the fetch's error unchanged (nothing recorded), or the rebase's
/// result after recording it in the sync record. A refused branch name comes
/// back as git words it (`Nonzero`), as does the user's own rebase under way
/// ("fatal: a rebase is in progress ..."), a path that git cannot be given exactly
/// as `Io{illegal_byte_sequence}`, a busy tree as `Io{device_or_resource_busy}`.
[[nodiscard]] std::expected<void, GitError> pull_branch(std::string_view branch,
                                                        const std::filesystem::path& dir);

/// What a pull with options is given; the defaults are pull_branch(branch, dir)'s.
struct PullOptions {
  /// For the stash, the fetch and the rebase, and for each abort.
  CommandLimits limits;
  /// How long to wait for another sync or pull of the same tree to finish.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(5);
  /// A stop request ends the running git at once; a stopped rebase is undone.
  StopToken stop;
  /// The record the rebase's outcome goes to: "sync", or the folder's own.
  RecordChoice record = RecordChoice::Sync;
  /// For tests: asked at the named point "rebased" (the rebase has run, its
  /// failure not yet undone); true ends the pull there at once, leaving
  /// everything as a kill at that point would.
  std::function<bool(std::string_view point)> seam;
};

/// The pull did not start: the branch name or the path (reason InvalidBranch
/// or InvalidPath), or a rebase under way that is the user's own (InProgress).
/// Nothing ran, nothing changed.
struct PullRefused {
  Refusal reason = Refusal::InvalidBranch;
  std::string message;
};
/// Another pull or sync held the tree for the whole lock wait.
struct PullBusy {};
/// The pull ran (`failure`: nullopt when it succeeded or was cancelled, else
/// its error as pull_branch returns it), but the local changes it stashed
/// would not apply cleanly onto the tree it left: they stay, untouched, in
/// the stash entry `stash` ("stash@{0}"), for the user to apply.
struct PullStashKept {
  std::string stash;
  std::optional<GitError> failure;
};
/// Why a pull with options did not succeed: refused, busy, cancelled by the
/// stop token (nothing recorded), git's error as pull_branch returns it, or
/// the local changes left in the stash.
using PullError = std::variant<PullRefused, PullBusy, Cancelled, GitError, PullStashKept>;

/// The error as one line for diagnostics: `Refused { reason: ..., message: "..." }`,
/// `Busy`, `Cancelled`, `StashKept { stash: "stash@{0}", failure: ... }` or the
/// git error's debug form.
[[nodiscard]] std::string debug_form(const PullError& error);

/// pull_branch(branch, dir) with `options`; each case a caller must tell apart
/// is its own. Blocks for at most the lock wait plus the commands' limits.
[[nodiscard]] std::expected<void, PullError> pull_branch(std::string_view branch,
                                                         const std::filesystem::path& dir,
                                                         const PullOptions& options);

}  // namespace qel
