// Pulls a working tree from its "origin" remote and records each outcome.
#include <qel/pull.h>

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/folder_record.h"
#include "common/killed_run.h"
#include "common/outcome.h"
#include "common/pull_stash.h"
#include "common/recovery.h"
#include "common/run_marker.h"
#include "common/stale_locks.h"
#include "common/sync_checks.h"
#include "common/text.h"
#include "common/tree_git.h"
#include "common/tree_lock.h"
#include "platform/file.h"
#include "platform/identity.h"

namespace qel {
namespace {

/// The error of a command that a stop request may have ended, as a PullError.
[[nodiscard]] PullError pull_error(const RunError& error) {
  if (std::optional<GitError> git = git_error(error)) return std::move(*git);
  return Cancelled{};
}

/// The refusal of a check, as a PullError.
[[nodiscard]] PullError refused(const SyncFailure& failure) {
  return PullRefused{.reason = failure.refusal.value_or(Refusal::InvalidPath),
                     .message = failure.message};
}

/// The fetch and the rebase, the rebase recorded; a rebase that did not end
/// well is undone at once.
[[nodiscard]] std::expected<void, PullError> fetch_and_rebase(TreeGit& git, std::string_view branch,
                                                              const std::filesystem::path& dir,
                                                              const PullOptions& options,
                                                              std::optional<RunMark>& mark) {
  const CommandLimits& limits = options.limits;
  const RecordTarget target = record_target(options.record, dir);
  if (auto fetched = git.run({"fetch", "origin", branch}, limits.command); !fetched) {
    return std::unexpected(pull_error(fetched.error()));
  }

  const std::string upstream = concat({"origin/", branch});
  auto rebased = git.run({"rebase", "-X", "theirs", upstream}, limits.command);
  // A rebase that stopped (a conflict "-X theirs" cannot settle), was killed
  // or was cancelled leaves a detached HEAD and a conflicted index; the
  // application's folder must not show that until some later pull, so it is
  // undone at once.
  if (options.seam && options.seam("rebased")) {
    if (mark) mark->keep();
    return std::unexpected(Cancelled{});
  }
  // An abort that leaves the rebase keeps the marker: the rebase is ours,
  // and the next run recovers it.
  if (!rebased && abort_rebase(git, dir, limits.abort) && mark) mark->keep();
  if (rebased) {
    record_pull_outcome(std::move(*rebased), target);
    return {};
  }
  std::optional<GitError> error = git_error(rebased.error());
  // A cancel is the caller's choice, not a failure to count.
  if (!error) return std::unexpected(Cancelled{});
  record_pull_outcome(std::unexpected(*error), target);
  return std::unexpected(std::move(*error));
}

/// Puts right what a killed run of ours left in the tree (its lock files, a
/// rebase under way, a detached HEAD: every change the tree holds is kept),
/// refuses a rebase that is the user's own, then marks this pull as ours.
[[nodiscard]] std::expected<RunMark, PullError> take_over(std::string_view branch,
                                                          const std::filesystem::path& dir,
                                                          const std::filesystem::path& git_dir,
                                                          const CommandLimits& limits) {
  const std::optional<RunMarker> killed = read_run_marker(git_dir);
  // A lock of another git's is left where it is; git names it below.
  (void)clear_stale_locks(git_dir, killed ? std::optional(killed->written) : std::nullopt);
  if (killed) {
    if (rebase_marker_present(dir)) count_recovered_abort();
    TreeGit mover(dir, std::chrono::milliseconds::max(), {});
    auto recovered = recover_killed_run(
        mover, dir, killed->branch.empty() ? branch : std::string_view(killed->branch),
        CopyNaming{.host = platform::host_name(), .now = std::chrono::system_clock::now()},
        limits.abort);
    if (!recovered) {
      if (auto* nonzero = std::get_if<Nonzero>(&recovered.error().error)) {
        return std::unexpected(GitError{std::move(*nonzero)});
      }
      if (std::optional<GitError> error = git_error(recovered.error().error)) {
        return std::unexpected(std::move(*error));
      }
      return std::unexpected(Cancelled{});
    }
    // What the killed pull stashed goes back too; one that cannot stays in
    // the stash list, where the user finds it.
    if (!killed->stash.empty()) (void)restore_changes(mover, killed->stash, limits.abort);
  } else if (rebase_marker_present(dir)) {
    return std::unexpected(
        PullRefused{.reason = Refusal::InProgress,
                    .message = concat({"a rebase is in progress in ", platform::path_to_utf8(dir),
                                       "; finish it or run git rebase --abort"})});
  }
  auto mark = RunMark::write(git_dir, "pull", branch);
  if (!mark) return std::unexpected(GitError{Io{mark.error()}});
  return std::move(*mark);
}

}  // namespace

std::string debug_form(const PullError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PullRefused>) {
          std::string out = "Refused { reason: ";
          out += to_string(e.reason);
          out += concat({", message: ", qel::quoted(e.message), " }"});
          return out;
        } else if constexpr (std::is_same_v<E, PullBusy>) {
          return "Busy";
        } else if constexpr (std::is_same_v<E, Cancelled>) {
          return "Cancelled";
        } else if constexpr (std::is_same_v<E, PullStashKept>) {
          return concat({"StashKept { stash: ", qel::quoted(e.stash), ", failure: ",
                         e.failure ? debug_form(*e.failure) : std::string("none"), " }"});
        } else {
          return debug_form(e);
        }
      },
      error);
}

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& dir) {
  auto pulled = pull_branch(branch, dir, PullOptions{});
  if (pulled) return {};
  // The seed's pull left every stash in the list: changes that stay there
  // are no failure of its own.
  if (const auto* kept = std::get_if<PullStashKept>(&pulled.error())) {
    if (!kept->failure) return {};
    return std::unexpected(kept->failure.value());
  }
  // The seed's contract: every failure is a GitError, the refusals in the
  // words git itself would use.
  return std::unexpected(std::visit(
      [branch](auto&& error) -> GitError {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, PullRefused>) {
          if (error.reason == Refusal::InvalidBranch) {
            return Nonzero{concat({"fatal: '", branch, "' is not a valid branch name\n"})};
          }
          if (error.reason == Refusal::InProgress)
            return Nonzero{concat({"fatal: ", error.message, "\n"})};
          return Io{std::make_error_code(std::errc::illegal_byte_sequence)};
        } else if constexpr (std::is_same_v<E, PullBusy>) {
          return Io{std::make_error_code(std::errc::device_or_resource_busy)};
        } else if constexpr (std::is_same_v<E, Cancelled> || std::is_same_v<E, PullStashKept>) {
          // No stop token here, and a kept stash is handled above: cannot happen.
          return Timeout{};
        } else {
          return std::forward<decltype(error)>(error);
        }
      },
      std::move(pulled.error())));
}

std::expected<void, PullError> pull_branch(std::string_view branch,
                                           const std::filesystem::path& dir,
                                           const PullOptions& options) {
  // A name that is no plain branch name would reach git as an option ("-..."),
  // a refspec ("+a:b", "a:b") or a revision ("HEAD", "@"), and the fetch would
  // move other refs than the branch. Refused before anything runs.
  if (auto valid = check_branch(branch); !valid) return std::unexpected(refused(valid.error()));
  // "-C" takes the path as UTF-8 text; a path that text cannot carry exactly
  // would name another directory.
  if (auto valid = check_exact_path(dir); !valid) return std::unexpected(refused(valid.error()));
  // Held to the end of the pull: another pull's recovery would take this
  // pull's live rebase for a stale one and abort it. A directory without a git
  // directory is no working tree; git itself says so below.
  auto tree_lock = lock_tree(dir, options.lock_wait);
  if (!tree_lock && tree_lock.error() == TreeLockError::Busy) return std::unexpected(PullBusy{});

  const CommandLimits& limits = options.limits;
  std::optional<RunMark> mark;
  if (tree_lock) {
    auto marked = take_over(branch, dir, tree_lock->git_dir, limits);
    if (!marked) return std::unexpected(std::move(marked.error()));
    mark.emplace(std::move(*marked));
  }

  TreeGit git(dir, std::chrono::milliseconds::max(), options.stop);
  const std::optional<std::string> stash = stash_changes(git, limits.command);
  // A kill from here on leaves the changes in the stash: the marker names
  // the entry, and the next run puts it back.
  if (stash && mark) mark->note("stash", *stash);
  auto result = fetch_and_rebase(git, branch, dir, options, mark);
  if (!stash) return result;
  // Put back after a failure as after success: edits left in the stash are
  // gone from the user's folder, and no sync would ever carry them.
  std::optional<std::string> kept = restore_changes(git, *stash, limits.abort);
  if (!kept) return result;
  std::optional<GitError> failure;
  if (!result) {
    if (auto* git_failure = std::get_if<GitError>(&result.error()))
      failure = std::move(*git_failure);
  }
  return std::unexpected(PullStashKept{.stash = std::move(*kept), .failure = std::move(failure)});
}

}  // namespace qel
