// Pulls a working tree from its "origin" remote and records each outcome.
#pragma once

#include <qel/git.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel {

/// Brings the working tree at `dir` up to date with "origin/<branch>": aborts a
/// stale rebase, stashes local changes, fetches and rebases with "-X theirs".
/// Returns the fetch's error unchanged (nothing recorded), or the rebase's
/// result after recording it in the sync record.
[[nodiscard]] std::expected<void, GitError> pull_branch(std::string_view branch,
                                                        const std::filesystem::path& dir);

/// Aborts a rebase that an earlier run left unfinished in `dir` and counts it
/// in `recovered_aborts`. Does nothing when no rebase marker is found.
void recover_stale_rebase(const std::filesystem::path& dir);

/// Records a rebase's result in the sync record: a success clears the failure
/// fields, a failure is counted with a reason and a retry time. Never fails.
void record_pull_outcome(const std::expected<std::string, GitError>& rebase_result);

/// True when git's standard error shows that the remote repository is missing.
[[nodiscard]] bool is_remote_missing(std::string_view stderr_text) noexcept;

/// The delay in seconds before the next attempt after failure number step + 1.
[[nodiscard]] std::uint64_t backoff_delay(std::uint32_t step) noexcept;

/// The current UTC time as "YYYY-MM-DDThh:mm:ssZ".
[[nodiscard]] std::string now_ts();

/// `ts` (any RFC 3339 date-time) plus `secs`, as a UTC timestamp text;
/// `ts` unchanged when it cannot be read.
[[nodiscard]] std::string add_secs_to_ts(std::string_view ts, std::int64_t secs);

}  // namespace qel
