// One sync of a working tree as `sync` and `watch` run it: the branch found,
// the backoff honoured, the cycle run on a thread of its own so that a stop
// request cancels it.
#pragma once

#include <qel/settings_store.h>
#include <qel/sync_cycle.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "platform/watch.h"
#include "render.h"

namespace qel::cli {

enum class CycleResult { Ok, Failed, Refused, Skipped, Busy, Cancelled };

/// "ok", "failed", "refused", "skipped", "busy", "cancelled".
[[nodiscard]] std::string_view to_string(CycleResult result) noexcept;

struct CycleOutcome {
  CycleResult result = CycleResult::Ok;
  std::string branch;  // empty when it could not be found
  std::optional<SyncReport> report;
  std::optional<SyncFailure> failure;
  SyncSettings record;  // as it stands after the cycle
  bool due = true;      // whether the next sync may run now
  std::chrono::milliseconds elapsed{0};
  bool tree_changed = false;  // the watcher saw a change while the cycle ran
};

/// 0 ok or cancelled, 1 failed, 3 refused, 75 skipped or busy.
[[nodiscard]] int exit_code(const CycleOutcome& outcome) noexcept;

/// Finds the branch (HEAD's when `tree.branch` is empty), returns Skipped
/// while `sync_due` says no unless `force`, else runs `sync_branch`. A stop
/// request seen by `watcher` while it runs cancels it through its stop token.
/// `show_phases` writes each phase to standard error as it begins.
[[nodiscard]] CycleOutcome run_cycle(platform::Watcher& watcher, const TreeArgs& tree,
                                     const CycleArgs& cycle, bool force, bool show_phases);

/// {"result", "branch", "report", "error", "record", "due"}, every key present.
[[nodiscard]] Json cycle_json(const CycleOutcome& outcome);

/// The line that says what the cycle did or why it did not, without the
/// retry time: the summary, the failure or the skip.
[[nodiscard]] std::string cycle_line(const CycleOutcome& outcome);

/// The branch: `requested` when given, else the branch HEAD is on.
[[nodiscard]] std::expected<std::string, SyncFailure> resolve_branch(
    const std::filesystem::path& dir, std::string_view requested);

/// Seconds from the command line as milliseconds, rounded up.
[[nodiscard]] std::chrono::milliseconds to_ms(double seconds);

}  // namespace qel::cli
