#include "common/outcome.h"

#include <qel/git_text.h>
#include <qel/timestamp.h>

#include <array>
#include <string>
#include <variant>

#include "common/os_error.h"
#include "common/sync_record.h"
#include "common/text.h"

namespace qel {
namespace {

/// The reason text of each failure, as the sync record keeps it.
struct FailureReason {
  std::string operator()(const SpawnFailed&) const { return "spawn-failed"; }
  // A transfer ended for want of progress is the link's failure, not a slow
  // command's: it reads as the "network" kind that the message gives it.
  std::string operator()(const Timeout& e) const {
    if (!e.no_progress) return "timeout";
    return concat({"network: no progress for ", seconds_text(e.idle)});
  }
  std::string operator()(const Nonzero& e) const {
    return concat({"nonzero: ", trim_white_space(e.stderr_text)});
  }
  std::string operator()(const Io& e) const { return concat({"io: ", describe_os_error(e.error)}); }
};

/// The instant as the record writes its times, "YYYY-MM-DDThh:mm:ssZ".
[[nodiscard]] std::string utc_text(std::chrono::system_clock::time_point instant) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
  return add_secs_to_ts("1970-01-01T00:00:00Z", secs);
}

}  // namespace

void record_pull_outcome(const std::expected<std::string, GitError>& rebase_result) {
  record_pull_outcome(rebase_result, RecordTarget{});
}

void record_pull_outcome(const std::expected<std::string, GitError>& rebase_result,
                         const RecordTarget& target) {
  // The pull's own result is what its caller sees; a failed save is dropped.
  (void)record_outcome(
      rebase_result ? std::nullopt : std::optional<GitError>(rebase_result.error()),
      OutcomeRules{.missing_remote = true, .success_enables = false}, target);
}

bool success_changes_nothing(const SyncSettings& record, const RecordTarget& target) noexcept {
  return record.state != SyncState::Failing && record.consecutive_failures == 0 &&
         !record.last_failure_ts && !record.last_failure_reason && !record.next_retry_after_ts &&
         (!target.remote_url || record.remote_url == target.remote_url);
}

std::expected<void, std::error_code> record_outcome(const std::optional<GitError>& failure,
                                                    OutcomeRules rules,
                                                    const RecordTarget& target) {
  return update_record(target.slot, [&failure, rules, &target](SyncSettings& settings) {
    const std::string now = now_ts();
    if (target.remote_url) settings.remote_url = target.remote_url;
    if (!failure) {
      settings.consecutive_failures = 0;
      settings.last_failure_reason.reset();
      settings.last_failure_ts.reset();
      settings.next_retry_after_ts.reset();
      if (rules.success_enables && settings.state == SyncState::Failing) {
        settings.state = SyncState::Enabled;
      }
      return;
    }
    const GitError& error = *failure;
    if (const auto* nonzero = std::get_if<Nonzero>(&error);
        rules.missing_remote && nonzero != nullptr && is_remote_missing(nonzero->stderr_text)) {
      // A missing remote is not retried on a schedule: the count and the
      // retry time stay as they were.
      settings.state = SyncState::Failing;
      settings.last_failure_reason = "remote-404";
      settings.last_failure_ts = now;
      return;
    }
    settings.consecutive_failures = saturating_increment(settings.consecutive_failures);
    settings.last_failure_ts = now;
    settings.last_failure_reason = std::visit(FailureReason{}, error);
    const std::uint32_t step =
        settings.consecutive_failures == 0 ? 0 : settings.consecutive_failures - 1;
    settings.next_retry_after_ts =
        add_secs_to_ts(now, static_cast<std::int64_t>(backoff_delay(step)));
  });
}

std::uint64_t backoff_delay(std::uint32_t step) noexcept {
  constexpr std::array<std::uint64_t, 5> kDelays{60, 300, 900, 3600, 21600};
  constexpr std::uint64_t kCap = 86400;
  return step < kDelays.size() ? kDelays[step] : kCap;
}

bool sync_due(const SyncSettings& settings, std::chrono::system_clock::time_point now) {
  if (settings.state == SyncState::Failing) return false;
  if (!settings.next_retry_after_ts) return true;
  const std::string& retry = *settings.next_retry_after_ts;
  // Both in the record's fixed-width UTC form, so that the texts compare as
  // the instants do; a time that cannot be read comes back unchanged.
  const std::string retry_utc = add_secs_to_ts(retry, 0);
  if (add_secs_to_ts(retry, 1) == retry) return true;
  return utc_text(now) >= retry_utc;
}

}  // namespace qel
