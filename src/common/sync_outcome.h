// The outcome rules of the sync record and the rebase markers, shared by the
// pull and the two-way sync cycle.
#pragma once

#include <qel/git.h>

#include <filesystem>
#include <optional>

namespace qel {

/// Which of the record's rules apply to one outcome.
struct OutcomeRules {
  /// A failure whose message shows the remote repository missing sets state
  /// "failing" instead of counting toward the backoff.
  bool missing_remote = true;
  /// A success also turns state "failing" back into "enabled".
  bool success_enables = false;
};

/// Records one outcome in the sync record (one locked load-change-save): a
/// success (`failure` empty) clears the failure fields; a failure is counted
/// with its reason, its time and the next retry time. Never fails.
void record_outcome(const std::optional<GitError>& failure, OutcomeRules rules);

/// True when the working tree at `dir` has a rebase under way (or left
/// behind): "rebase-merge" or "rebase-apply" in its git directory.
[[nodiscard]] bool rebase_marker_present(const std::filesystem::path& dir);

}  // namespace qel
