// The outcome rules of the sync record, shared by the pull and the cycle.
#pragma once

#include <qel/git.h>
#include <qel/outcome.h>  // IWYU pragma: export

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <system_error>

#include "common/sync_record.h"

namespace qel {

/// Which of the record's rules apply to one outcome.
struct OutcomeRules {
  /// A failure whose message shows the remote repository missing sets state
  /// "failing" instead of counting toward the backoff.
  bool missing_remote = true;
  /// A success also turns state "failing" back into "enabled".
  bool success_enables = false;
};

/// Records one outcome in the record of `target` (one locked load-change-save):
/// a success (`failure` empty) clears the failure fields; a failure is counted
/// with its reason, its time and the next retry time; the target's remote URL,
/// when it has one, is stored either way. Returns the save's error: the
/// outcome itself stands either way.
[[nodiscard]] std::expected<void, std::error_code> record_outcome(
    const std::optional<GitError>& failure, OutcomeRules rules, const RecordTarget& target = {});

/// record_pull_outcome() into the record of `target`.
void record_pull_outcome(const std::expected<std::string, GitError>& rebase_result,
                         const RecordTarget& target);

/// True when recording a success in `record` for `target` would change
/// nothing, so that the locked rewrite (and its fsync) can be left out.
[[nodiscard]] bool success_changes_nothing(const SyncSettings& record,
                                           const RecordTarget& target) noexcept;

/// `count` + 1, held at the largest count instead of wrapping to zero.
[[nodiscard]] constexpr std::uint32_t saturating_increment(std::uint32_t count) noexcept {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

}  // namespace qel
