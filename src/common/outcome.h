// The outcome rules of the sync record, shared by the pull and the cycle.
#pragma once

#include <qel/git.h>
#include <qel/outcome.h>  // IWYU pragma: export

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <system_error>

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
/// with its reason, its time and the next retry time. Returns the save's
/// error: the outcome itself stands either way.
[[nodiscard]] std::expected<void, std::error_code> record_outcome(
    const std::optional<GitError>& failure, OutcomeRules rules);

/// `count` + 1, held at the largest count instead of wrapping to zero.
[[nodiscard]] constexpr std::uint32_t saturating_increment(std::uint32_t count) noexcept {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

}  // namespace qel
