// The merge step away from the user's files: the local commits replayed onto
// the remote's in the object database, conflicts settled by a policy.
#pragma once

#include <qel/conflict.h>  // IWYU pragma: export
#include <qel/git.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/tree_git.h"

namespace qel {

/// How each three-way merge is computed.
enum class MergeRoute {
  // merge-tree in the object database (git 2.38 and later); on an older git,
  // which does not know --write-tree, the private worktree.
  Auto,
  // Always the private worktree under the git directory (any git; tests).
  Worktree,
};

/// One merge of the fetched remote commit into the branch.
struct MergeRequest {
  std::string local;   // the branch's commit (HEAD)
  std::string remote;  // the fetched commit of "origin/<branch>"
  // Not empty: only the local commits that this one lacks are replayed (the
  // remote was rewritten, and what it dropped stays dropped).
  std::string since = {};
  ConflictPolicy policy = ConflictPolicy::KeepBoth;
  std::string host;                           // names the copies
  std::chrono::system_clock::time_point now;  // dates the copies (UTC)
  MergeRoute route = MergeRoute::Auto;
  // The git directory that holds the private worktree; empty: git's answer.
  std::filesystem::path git_dir = {};
  // For tests: asked once the private worktree is in place
  // ("worktree-added"); true ends the merge there (Cancelled), leaving the
  // worktree as a kill would.
  std::function<bool(std::string_view point)> seam = {};
};

/// The commit the branch moves to and what it took.
struct MergeResult {
  std::string commit;               // the remote's commit when nothing local is left to replay
  std::uint32_t replayed = 0;       // local commits made anew on top of the remote
  std::vector<Conflict> conflicts;  // one per path, however many local commits changed it
  std::vector<std::string> kept_on_delete;  // modified on one side, deleted on the other: kept
};

/// Stop found paths it may not settle; nothing was written that a ref names.
struct MergeStopped {
  std::vector<Conflict> conflicts;
};
/// A git command of the merge failed (Timeout also for the cycle's deadline).
struct MergeGitFailed {
  RunError error;
  std::string what;  // the command, as "git merge-tree"
};
/// git gave an answer this merge cannot read.
struct MergeUnreadable {
  std::string what;
};
using MergeError = std::variant<MergeStopped, MergeGitFailed, MergeUnreadable>;

/// Replays each local commit since the merge base that is not a merge
/// (oldest first, author, date and message kept, a new committer) onto
/// `remote`, as a rebase does, but in the object database only: neither the
/// working tree, the index nor any ref changes. Conflicts follow the policy;
/// a path settled in one commit is settled the same way, into the same copy,
/// in the later ones. With git 2.38 and later (merge-tree --write-tree) only
/// objects are written; with an older git each merge runs in a private
/// worktree under the git directory, removed before this returns.
[[nodiscard]] std::expected<MergeResult, MergeError> merge_onto(TreeGit& git,
                                                                const MergeRequest& request);

/// The name beside `path` for the local version: "<stem> (conflict <host>
/// <YYYY-MM-DD HHMMSS>)<ext>", and " <n>" after the parenthesis for the
/// n-th try (n > 1), when the earlier names are taken.
[[nodiscard]] std::string conflict_copy_name(std::string_view path, std::string_view host,
                                             std::chrono::system_clock::time_point now,
                                             std::uint32_t attempt);

/// True when `name` (a file's or a folder's own name) is one that
/// conflict_copy_name makes.
[[nodiscard]] bool is_conflict_copy_name(std::string_view name);

/// The failure as one line for people.
[[nodiscard]] std::string debug_form(const MergeError& error);

/// The stdout of a git command of the merge that must exit 0; a failure is a
/// MergeGitFailed naming `what`.
[[nodiscard]] std::expected<std::string, MergeError> merge_git(
    TreeGit& git, const std::vector<std::string>& args, std::optional<std::string_view> input,
    std::string_view what);

}  // namespace qel
