// How a sync cycle, a clone or a status read ends when it does not succeed.
#pragma once

#include <qel/git.h>

#include <optional>
#include <string>
#include <string_view>

namespace qel {

/// Where a cycle stands, or where it stopped. A failure names one of these.
enum class SyncStep { Refused, Busy, Recover, Commit, Fetch, Rebase, Push, Cancelled };

/// Why a cycle refused to start; nothing in the tree or the record changed.
enum class Refusal {
  InvalidBranch,     // not a name git accepts for a branch
  InvalidPath,       // a path that cannot be handed to git exactly
  NotARepository,    // no git working tree at the path
  UnbornBranch,      // the branch has no commit yet: clone_branch makes the first sync
  NotOnBranch,       // HEAD is detached or on another branch
  InvalidUrl,        // clone_branch: a URL that git would read as an option
  NotEmpty,          // clone_branch: the directory exists and holds something
  NoOrigin,          // the repository has no remote named "origin"
  InProgress,        // a merge, cherry-pick, revert or sequence is under way, or files are unmerged
  NestedRepository,  // a folder of the tree is a repository of its own, not a submodule
  InvalidMessage,    // a commit message with nothing but white space
  NoSuchBranch,      // clone_branch: the remote has branches, but not the one asked for
};

/// A cycle that did not end in success. `refusal` is set for the step Refused
/// alone. `git` holds the failing command's error unchanged for the steps
/// Commit, Fetch, Rebase and Push (Timeout when the cycle's deadline ran out
/// inside a command or before one); a Rebase failure without it is a conflict
/// that the cycle cannot settle. Recover has none: the message names a lock
/// file of unknown origin, or what a killed run left that could not be
/// undone (the tree's changes then stay saved under "refs/qel/recovery/").
/// Busy and Cancelled have none either.
struct SyncFailure {
  SyncStep step = SyncStep::Refused;
  std::optional<Refusal> refusal;
  std::optional<GitError> git;
  std::string message;  // one readable line, for people
};

/// A refusal: nothing ran, nothing changed.
[[nodiscard]] SyncFailure refusal(Refusal why, std::string message);

/// Stable lower-case names, as the command line's JSON writes them.
[[nodiscard]] std::string_view to_string(SyncStep step) noexcept;
[[nodiscard]] std::string_view to_string(Refusal refusal) noexcept;

/// "auth" for a fetch or push (or the clone's) that the remote refused for
/// want of credentials or a known host key, "network" for one that could not
/// reach the remote or that the remote left without an answer for the
/// inactivity limit; empty for every other failure.
[[nodiscard]] std::string_view remote_failure_kind(const SyncFailure& failure);

/// The failure as one line for diagnostics: the step, the refusal or the git
/// error's debug form, and the message.
[[nodiscard]] std::string debug_form(const SyncFailure& failure);

}  // namespace qel
