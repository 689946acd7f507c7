// What a working tree and its sync record say now, and the names of the
// cycle's steps, refusals and phases.
#include <qel/settings_store.h>
#include <qel/sync.h>
#include <qel/sync_cycle.h>

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/cycle_git.h"
#include "common/porcelain.h"
#include "common/sync_checks.h"
#include "common/sync_outcome.h"
#include "common/text.h"
#include "platform/file.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kReadLimit = 30s;

/// The instant as the record writes its times, "YYYY-MM-DDThh:mm:ssZ".
[[nodiscard]] std::string utc_text(std::chrono::system_clock::time_point instant) {
  // Whole seconds since 1970, so adding them to the epoch's text gives the instant: 90.7 s becomes
  // "1970-01-01T00:01:30Z".
  const auto secs = std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
  return add_secs_to_ts("1970-01-01T00:00:00Z", secs);
}

// "refs/heads/feature/x" gives "feature/x". A ref outside refs/heads/ gives an empty string, which
// head_branch takes as not being on a branch.
[[nodiscard]] std::string short_branch(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  return ref.starts_with(kHeads) ? std::string(ref.substr(kHeads.size())) : std::string{};
}

}  // namespace

// A failing record is not due whatever its retry time says, so that state must be tested first.
// Without a retry time the sync is due at once.
bool sync_due(const SyncSettings& settings, std::chrono::system_clock::time_point now) {
  if (settings.state == SyncState::Failing) return false;
  if (!settings.next_retry_after_ts) return true;
  const std::string& retry = *settings.next_retry_after_ts;
  // Both in the record's fixed-width UTC form, so that the texts compare as
  // the instants do; a time that cannot be read comes back unchanged.
  const std::string retry_utc = add_secs_to_ts(retry, 0);
  // A readable time moved by one second differs from its source, so equal texts mean that the
  // shift failed. Such a retry time holds nothing back.
  if (add_secs_to_ts(retry, 1) == retry) return true;
  // The retry second itself already counts as due.
  return utc_text(now) >= retry_utc;
}

std::expected<std::string, SyncFailure> head_branch(const std::filesystem::path& dir) {
  if (auto valid = check_path(dir); !valid) return std::unexpected(valid.error());
  CycleGit git(dir, kReadLimit, {});
  auto ref = git.run({"symbolic-ref", "-q", "HEAD"}, kReadLimit);
  if (!ref) {
    // Tested before the silent exit below, so that a directory without a repository gets its own
    // refusal.
    if (says_not_a_repository(ref.error())) {
      return std::unexpected(
          refusal(Refusal::NotARepository, git.dir_text() + " is not a git working tree"));
    }
    // With -q, git symbolic-ref exits non-zero and prints nothing when HEAD is detached. Text on
    // stderr therefore means some other failure, which is passed on as a git failure.
    if (const auto* nonzero = std::get_if<Nonzero>(&ref.error());
        nonzero != nullptr && nonzero->stderr_text.empty()) {
      return std::unexpected(refusal(Refusal::NotOnBranch, "HEAD is detached"));
    }
    // The error is moved from only here, after the tests above have finished looking at it.
    return std::unexpected(
        git_failure(SyncStep::Refused, std::move(ref.error()), "git symbolic-ref"));
  }
  // HEAD can be symbolic and still name a ref outside refs/heads/, so success alone does not prove
  // a branch.
  std::string name = short_branch(*ref);
  if (name.empty())
    return std::unexpected(refusal(Refusal::NotOnBranch, "HEAD is not on a branch"));
  return name;
}

// An empty `branch` means the one that the status reports as checked out. A name from the caller
// is checked before git runs, since it becomes part of a revision range below.
std::expected<TreeStatus, SyncFailure> tree_status(const std::filesystem::path& dir,
                                                   std::string_view branch) {
  if (!branch.empty()) {
    if (auto valid = check_branch(branch); !valid) return std::unexpected(valid.error());
  }
  if (auto valid = check_path(dir); !valid) return std::unexpected(valid.error());
  CycleGit git(dir, kReadLimit, {});
  // Without optional locks a status only reads, even the index's stat cache.
  auto out = git.run({"--no-optional-locks", "status", "--porcelain=v2", "--branch", "--show-stash",
                      "-z", "--untracked-files=all"},
                     kReadLimit);
  if (!out) {
    if (says_not_a_repository(out.error())) {
      return std::unexpected(
          refusal(Refusal::NotARepository, git.dir_text() + " is not a git working tree"));
    }
    return std::unexpected(git_failure(SyncStep::Refused, std::move(out.error()), "git status"));
  }
  const StatusScan scan = parse_status(*out);
  TreeStatus status;
  status.branch = scan.branch;
  status.head = scan.head;
  status.changed_files = scan.changed;
  status.untracked_files = scan.untracked;
  status.stash_entries = scan.stash;
  status.rebase_in_progress = rebase_marker_present(dir);

  // If neither the caller nor the scan names a branch, the name stays empty and the counts are
  // skipped; the rest of the status is still filled in.
  const std::string name = branch.empty() ? scan.branch.value_or("") : std::string(branch);
  if (!name.empty()) {
    // Fails when the branch has no commit or "origin/<branch>" was never
    // fetched: then neither count is known.
    const std::string range = "refs/heads/" + name + "...refs/remotes/origin/" + name;
    // The three-dot range counts the commits on one side only, left then right with a tab between:
    // "2", tab, "5" means 2 commits only in the local branch and 5 only in origin's. The closing
    // "--" keeps git from taking the range for a file name.
    if (auto counts = git.run({"rev-list", "--left-right", "--count", range, "--"}, kReadLimit)) {
      const std::string_view text = *counts;
      const std::size_t tab = text.find('\t');
      std::uint32_t ahead = 0;
      std::uint32_t behind = 0;
      // Both numbers must parse before either is stored, so ahead and behind are set together or
      // not at all. from_chars stops at the first non-digit, so a line end after the second number
      // does no harm.
      if (tab != std::string_view::npos &&
          std::from_chars(text.data(), text.data() + tab, ahead).ec == std::errc{} &&
          std::from_chars(text.data() + tab + 1, text.data() + text.size(), behind).ec ==
              std::errc{}) {
        status.ahead = ahead;
        status.behind = behind;
      }
    }
  }
  status.record = load_sync_settings();
  // Judged from the record just loaded, so `due` and `record` in one status agree with each other.
  status.due = sync_due(status.record, std::chrono::system_clock::now());
  return status;
}

// The switch has no default, so a compiler can warn when a new enumerator lacks its name. The
// return after it serves a value outside the enumerators.
std::string_view to_string(SyncStep step) noexcept {
  switch (step) {
    case SyncStep::Refused: return "refused";
    case SyncStep::Busy: return "busy";
    case SyncStep::Recover: return "recover";
    case SyncStep::Commit: return "commit";
    case SyncStep::Fetch: return "fetch";
    case SyncStep::Rebase: return "rebase";
    case SyncStep::Push: return "push";
    case SyncStep::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::string_view to_string(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::None: return "none";
    case Refusal::InvalidBranch: return "invalid-branch";
    case Refusal::InvalidPath: return "invalid-path";
    case Refusal::NotARepository: return "not-a-repository";
    case Refusal::UnbornBranch: return "unborn-branch";
    case Refusal::NotOnBranch: return "not-on-branch";
    case Refusal::InvalidUrl: return "invalid-url";
    case Refusal::NotEmpty: return "not-empty";
  }
  return "unknown";
}

std::string_view to_string(SyncPhase phase) noexcept {
  switch (phase) {
    case SyncPhase::Recovering: return "recovering";
    case SyncPhase::Committing: return "committing";
    case SyncPhase::Fetching: return "fetching";
    case SyncPhase::Rebasing: return "rebasing";
    case SyncPhase::Pushing: return "pushing";
    case SyncPhase::Done: return "done";
  }
  return "unknown";
}

// The step and the message are written for every failure, the refusal and the git error only when
// there is one. A failure with neither starts "SyncFailure { step: push, message: ".
std::string debug_form(const SyncFailure& failure) {
  std::string out = "SyncFailure { step: " + std::string(to_string(failure.step));
  if (failure.refusal != Refusal::None) {
    out += ", refusal: " + std::string(to_string(failure.refusal));
  }
  if (failure.git) out += ", git: " + debug_form(*failure.git);
  out += ", message: " + qel::quoted(failure.message) + " }";
  return out;
}

}  // namespace qel
