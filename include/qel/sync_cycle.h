// The two-way sync of a working tree: commit local changes, pull, push.
#pragma once

#include <qel/clone.h>     // IWYU pragma: export
#include <qel/conflict.h>  // IWYU pragma: export
#include <qel/git.h>
#include <qel/outcome.h>  // IWYU pragma: export
#include <qel/settings_store.h>
#include <qel/stop_token.h>
#include <qel/sync_failure.h>  // IWYU pragma: export
#include <qel/sync_options.h>  // IWYU pragma: export
#include <qel/tree_status.h>   // IWYU pragma: export

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

/// What a successful cycle did.
struct SyncReport {
  std::uint32_t committed_files = 0;
  std::uint32_t pulled_commits = 0;
  std::uint32_t pushed_commits = 0;
  std::uint32_t rounds = 0;         // fetch-rebase-push rounds; more than 1 after a push race
  std::vector<Conflict> conflicts;  // paths both sides changed, as the policy settled them
  std::vector<std::string> kept_on_delete;  // modified here, deleted there: kept
  std::vector<std::string> skipped;         // files this process cannot read: not committed
  bool created_remote_branch = false;       // the first push of the branch
  bool recovered = false;    // a rebase or a detached HEAD that a killed run left was undone first
  bool record_saved = true;  // false: the sync record still holds the last failure
  std::string record_error;  // why the record could not be saved, when it could not
};

/// One sync cycle of the working tree at `dir` with "origin/<branch>", under
/// the tree's lock: finish or undo a tree update that a kill interrupted,
/// recover a stale rebase, commit everything (`add -A`), fetch, replay the
/// local commits onto the remote's in the object database (paths both sides
/// changed settled by `options.conflicts`; a file modified here and deleted
/// there is kept), move the tree to the result in one step that keeps newer
/// edits, push, and at most three rounds when the push loses a race. Needs
/// git 2.38 or later for the merge. Records the outcome in the sync record.
/// Never reads the backoff: callers ask `sync_due`.
[[nodiscard]] std::expected<SyncReport, SyncFailure> sync_branch(std::string_view branch,
                                                                 const std::filesystem::path& dir,
                                                                 const SyncOptions& options = {});

/// The refusal that sync_branch would return now, or success when it would
/// go ahead: the same checks, without the tree's lock, recovering nothing and
/// changing nothing. For callers that honour the backoff: a tree the cycle
/// refuses is refused, never "not now". Other failures of its git commands
/// are returned with their step, as the cycle would.
[[nodiscard]] std::expected<void, SyncFailure> check_sync_branch(std::string_view branch,
                                                                 const std::filesystem::path& dir,
                                                                 const SyncOptions& options = {});

}  // namespace qel
