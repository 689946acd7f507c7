// The sync record's bookkeeping of outcomes: failures counted, retries spaced.
#pragma once

#include <qel/git.h>
#include <qel/settings_store.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace qel {

/// Records a rebase's result in the sync record: a success clears the failure
/// fields, a failure is counted with a reason and a retry time. Never fails.
void record_pull_outcome(const std::expected<std::string, GitError>& rebase_result);

/// The delay in seconds before the next attempt after failure number step + 1.
[[nodiscard]] std::uint64_t backoff_delay(std::uint32_t step) noexcept;

/// False while `now` is before `next_retry_after_ts` or the state is
/// "failing"; true otherwise (also when the retry time cannot be read).
[[nodiscard]] bool sync_due(const SyncSettings& settings,
                            std::chrono::system_clock::time_point now);

}  // namespace qel
