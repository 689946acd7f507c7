// The two-way sync of a working tree: commit local changes, pull, push.
#pragma once

#include <qel/git.h>
#include <qel/settings_store.h>
#include <qel/stop_token.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

/// Where a cycle stands, or where it stopped. A failure names one of these.
enum class SyncStep { Refused, Busy, Recover, Commit, Fetch, Rebase, Push, Cancelled };

/// Why a cycle refused to start; nothing in the tree or the record changed.
enum class Refusal {
  None,            // not a refusal
  InvalidBranch,   // not a name git accepts for a branch
  InvalidPath,     // a path that cannot be handed to git exactly
  NotARepository,  // no git working tree at the path
  UnbornBranch,    // the branch has no commit yet: clone_branch makes the first sync
  NotOnBranch,     // HEAD is detached or on another branch
  InvalidUrl,      // clone_branch: a URL that git would read as an option
  NotEmpty,        // clone_branch: the directory exists and holds something
};

/// A cycle that did not end in success. `git` holds the failing command's
/// error unchanged for the steps Commit, Fetch, Rebase and Push (Timeout when
/// the cycle's deadline ran out inside a command or before one). Recover has
/// none: the recovery drops its abort's result, as the pull's does, and the
/// cycle stops when a rebase marker survives it. Refused, Busy and Cancelled
/// have none either.
struct SyncFailure {
  SyncStep step = SyncStep::Refused;
  Refusal refusal = Refusal::None;
  std::optional<GitError> git;
  std::string message;  // one readable line, for people
};

/// What a successful cycle did.
struct SyncReport {
  std::uint32_t committed_files = 0;
  std::uint32_t pulled_commits = 0;
  std::uint32_t pushed_commits = 0;
  std::uint32_t rounds = 0;  // fetch-rebase-push rounds; more than 1 after a push race
  std::vector<std::string> kept_on_delete;  // modified here, deleted there: kept
  bool created_remote_branch = false;       // the first push of the branch
};

/// The phases a cycle reports while it runs.
enum class SyncPhase { Recovering, Committing, Fetching, Rebasing, Pushing, Done };

struct SyncOptions {
  /// Empty: a message naming the host and the time.
  std::string commit_message;
  /// The whole cycle's time; each git command gets its own limit or what is
  /// left of this, whichever is shorter.
  std::chrono::milliseconds deadline = std::chrono::minutes(5);
  /// How long to wait for another sync or pull of the same tree to finish.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(5);
  /// A stop request kills the running git at once; the cycle returns
  /// Cancelled with the tree back on its branch.
  StopToken stop;
  /// Called on the cycle's own thread as each phase begins.
  std::function<void(SyncPhase)> on_phase;
};

/// One sync cycle of the working tree at `dir` with "origin/<branch>", under
/// the tree's lock: recover a stale rebase, commit everything (`add -A`), fetch,
/// rebase with "-X theirs" (a file modified here and deleted there is kept),
/// push, and at most three rounds when the push loses a race. Records the
/// outcome in the sync record. Never reads the backoff: callers ask `sync_due`.
[[nodiscard]] std::expected<SyncReport, SyncFailure> sync_branch(std::string_view branch,
                                                                 const std::filesystem::path& dir,
                                                                 const SyncOptions& options = {});

/// The first sync into `dir`, which must be missing or empty: clones `url` and
/// checks out `branch` (an empty remote gives an unborn `branch` that the first
/// `sync_branch` pushes).
[[nodiscard]] std::expected<void, SyncFailure> clone_branch(std::string_view url,
                                                            std::string_view branch,
                                                            const std::filesystem::path& dir,
                                                            const SyncOptions& options = {});

/// The branch HEAD is on, or the refusal NotOnBranch (detached) or
/// NotARepository.
[[nodiscard]] std::expected<std::string, SyncFailure> head_branch(const std::filesystem::path& dir);

/// A working tree's state as git last saw it, with the sync record.
struct TreeStatus {
  std::optional<std::string> branch;           // nullopt: detached HEAD
  std::string head;                            // full commit id; empty on an unborn branch
  std::optional<std::uint32_t> ahead, behind;  // against "origin/<branch>" as last fetched
  std::uint32_t changed_files = 0, untracked_files = 0;
  bool rebase_in_progress = false;
  std::uint32_t stash_entries = 0;
  SyncSettings record;
  bool due = true;  // sync_due(record, now)
};

/// The status of the tree at `dir` for `branch` (empty: the branch HEAD is
/// on). Runs only git commands that change nothing; fails with a refusal.
[[nodiscard]] std::expected<TreeStatus, SyncFailure> tree_status(const std::filesystem::path& dir,
                                                                 std::string_view branch);

/// False while `now` is before `next_retry_after_ts` or the state is
/// "failing"; true otherwise (also when the retry time cannot be read).
[[nodiscard]] bool sync_due(const SyncSettings& settings,
                            std::chrono::system_clock::time_point now);

/// Stable lower-case names, as the command line's JSON writes them.
[[nodiscard]] std::string_view to_string(SyncStep step) noexcept;
[[nodiscard]] std::string_view to_string(Refusal refusal) noexcept;
[[nodiscard]] std::string_view to_string(SyncPhase phase) noexcept;

/// The failure as one line for diagnostics: the step, the refusal or the git
/// error's debug form, and the message.
[[nodiscard]] std::string debug_form(const SyncFailure& failure);

}  // namespace qel
