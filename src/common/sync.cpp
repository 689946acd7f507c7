// Pulls a working tree from its "origin" remote and records each outcome.
#include <qel/settings_store.h>
#include <qel/sync.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/branch_name.h"
#include "common/os_error.h"
#include "common/pull_limits.h"
#include "common/rebase_marker.h"
#include "common/sync_outcome.h"
#include "common/sync_record.h"
#include "common/text.h"
#include "common/tree_lock.h"
#include "platform/file.h"

namespace qel {
namespace {

constexpr std::uint32_t kCountMax = std::numeric_limits<std::uint32_t>::max();

[[nodiscard]] std::uint32_t saturating_increment(std::uint32_t count) noexcept {
  return count == kCountMax ? count : count + 1;
}

/// True when the entry's metadata can be read, links followed.
[[nodiscard]] bool entry_exists(const std::filesystem::path& path) noexcept {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::status(path, error));
}

constexpr std::array<std::string_view, 2> kRebaseMarkers{"rebase-merge", "rebase-apply"};

[[nodiscard]] bool holds_rebase_marker(const std::filesystem::path& git_dir) {
  return entry_exists(git_dir / kRebaseMarkers[0]) || entry_exists(git_dir / kRebaseMarkers[1]);
}

/// The git directories that the "gitdir:" lines of a ".git" file name, in file
/// order; none when ".git" is no regular file of UTF-8 text within the bound.
[[nodiscard]] std::vector<std::filesystem::path> gitfile_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> named_dirs;
  for (const std::string& named : gitfile_names(dir)) {
    // No path holds a NUL byte: the system would cut the name there and look
    // up another directory than the line names.
    if (named.empty() || named.find('\0') != std::string::npos) continue;
    // git reads a relative "gitdir:" path from the directory that holds the
    // ".git" file, so the markers are looked for there too.
    named_dirs.push_back(dir / platform::path_from_utf8(named));
  }
  return named_dirs;
}

[[nodiscard]] bool stale_rebase_present(const std::filesystem::path& dir) {
  const bool in_git_dir = holds_rebase_marker(dir / ".git");
  // Looked at in every case, whether or not the ".git" directory had a marker.
  const bool behind_git_file = gitfile_rebase_pending(dir);
  return in_git_dir || behind_git_file;
}

/// True when a rebase marker of the tree lacks what git's abort reads first
/// (a directory with "head-name" and "onto"): no abort can ever clear it.
[[nodiscard]] bool rebase_state_damaged(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> git_dirs = gitfile_dirs(dir);
  git_dirs.push_back(dir / ".git");
  for (const std::filesystem::path& git_dir : git_dirs) {
    for (const std::string_view marker : kRebaseMarkers) {
      const std::filesystem::path state = git_dir / marker;
      if (!entry_exists(state)) continue;
      std::error_code error;
      if (!std::filesystem::is_directory(state, error) || !entry_exists(state / "head-name") ||
          !entry_exists(state / "onto")) {
        return true;
      }
    }
  }
  return false;
}

/// Runs git on the repository at `dir`, named by "-C" and the path as UTF-8.
[[nodiscard]] std::expected<std::string, GitError> run_in(
    const std::filesystem::path& dir, std::initializer_list<std::string_view> rest,
    std::chrono::milliseconds limit) {
  std::vector<std::string> args{"-C", platform::path_to_utf8(dir)};
  for (const std::string_view arg : rest) args.emplace_back(arg);
  return run_git(args, std::nullopt, limit);
}

/// Aborts the rebase in progress, its result dropped. Only an abort that ran to
/// its end and failed on a damaged state is followed by "--quit", which drops
/// that state and leaves the files as they are: after a timed-out or
/// unstartable abort the state may be sound, and quitting it would strand the
/// tree on a detached HEAD with no later abort to bring it back.
void abort_rebase(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  const auto aborted = run_in(dir, {"rebase", "--abort"}, limit);
  if (!aborted && std::holds_alternative<Nonzero>(aborted.error()) && rebase_state_damaged(dir)) {
    (void)run_in(dir, {"rebase", "--quit"}, limit);
  }
}

/// True when one line of git's standard error says that the remote repository
/// is missing, as git and hosts print it: a host's "remote: Repository ..."
/// line, "Repository not found" or "404 Not Found" at the start of a line
/// (after a "remote:", "fatal:", "error:" or "ERROR:" tag, or an HTTP status
/// line), or git's own "The requested URL returned error: 404". Only line
/// starts count, and the 404 must stand alone: a rebase quotes file names,
/// paths and commit subjects inside its lines ("could not apply 1a2b3c4...
/// Fix the 404 page"), and those must not stop the retries.
[[nodiscard]] bool names_missing_remote(std::string_view line) noexcept {
  // Trailing white space only: git indents the file names that it lists.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("remote: Repository")) return true;

  constexpr std::string_view kGitHttpError = "The requested URL returned error: 404";
  if ((line.starts_with("fatal: unable to access '") || line.starts_with("error: RPC failed; ")) &&
      line.ends_with(kGitHttpError)) {
    return true;
  }

  for (const std::string_view tag : {"remote: ", "fatal: ", "error: ", "ERROR: ", "< "}) {
    if (line.starts_with(tag)) {
      line.remove_prefix(tag.size());
      break;
    }
  }
  if (line.starts_with("Repository not found")) return true;
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 404": the status follows the version.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    line.remove_prefix(space + 1);
    return line == "404" || line.starts_with("404 ");
  }
  constexpr std::string_view kNotFound = "404 Not Found";
  if (!line.starts_with(kNotFound)) return false;
  // "404 Not Found.txt" is a file name.
  const std::string_view after = line.substr(kNotFound.size());
  return after.empty() || after == "." || after.front() == ' ' || after.front() == ':';
}

/// The reason text of each failure, as the sync record keeps it.
struct FailureReason {
  std::string operator()(const SpawnFailed&) const { return "spawn-failed"; }
  std::string operator()(const Timeout&) const { return "timeout"; }
  std::string operator()(const Nonzero& e) const {
    return "nonzero: " + std::string(trim_white_space(e.stderr_text));
  }
  std::string operator()(const Io& e) const { return "io: " + describe_os_error(e.error); }
};

}  // namespace

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& dir) {
  return pull_branch(branch, dir, PullLimits{});
}

std::expected<void, GitError> pull_branch(std::string_view branch, const std::filesystem::path& dir,
                                          const PullLimits& limits) {
  // A name that is no plain branch name would reach git as an option ("-..."),
  // a refspec ("+a:b", "a:b") or a revision ("HEAD", "@"), and the fetch would
  // move other refs than the branch. Refuse it before anything runs, in git's
  // own words.
  if (!is_valid_branch_name(branch)) {
    return std::unexpected(
        Nonzero{"fatal: '" + std::string(branch) + "' is not a valid branch name\n"});
  }
  // "-C" takes the path as UTF-8 text; a path that text cannot carry exactly
  // would name another directory.
  if (!platform::path_is_exact_text(dir)) {
    return std::unexpected(Io{std::make_error_code(std::errc::illegal_byte_sequence)});
  }
  // Held to the end of the pull: another pull's recovery would take this
  // pull's live rebase for a stale one and abort it. A directory without a git
  // directory is no working tree; git itself says so below.
  auto tree_lock = lock_tree(dir, limits.tree_lock_wait);
  if (!tree_lock && tree_lock.error() == TreeLockError::Busy) {
    return std::unexpected(Io{std::make_error_code(std::errc::device_or_resource_busy)});
  }

  recover_stale_rebase(dir, limits.abort);

  // Whatever the stash gives is dropped; the changes it saved stay in the
  // stash list and are never applied again.
  (void)run_in(dir, {"stash", "--include-untracked"}, limits.command);

  if (auto fetched = run_in(dir, {"fetch", "origin", branch}, limits.command); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }

  const std::string upstream = "origin/" + std::string(branch);
  auto rebased = run_in(dir, {"rebase", "-X", "theirs", upstream}, limits.command);
  // A rebase that stopped (a conflict "-X theirs" cannot settle) or was killed
  // leaves a detached HEAD and a conflicted index; the application's folder
  // must not show that until some later pull, so it is undone at once.
  if (!rebased && stale_rebase_present(dir)) abort_rebase(dir, limits.abort);
  record_pull_outcome(rebased);
  if (!rebased) return std::unexpected(std::move(rebased.error()));
  return {};
}

void recover_stale_rebase(const std::filesystem::path& dir) {
  recover_stale_rebase(dir, PullLimits{}.abort);
}

void recover_stale_rebase(const std::filesystem::path& dir, std::chrono::milliseconds abort_limit) {
  if (!stale_rebase_present(dir)) return;

  abort_rebase(dir, abort_limit);

  // A failed save is dropped: the count is bookkeeping, the recovery is done.
  (void)update_sync_record([](SyncSettings& settings) {
    settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
  });
}

bool gitfile_rebase_pending(const std::filesystem::path& dir) {
  for (const std::filesystem::path& git_dir : gitfile_dirs(dir)) {
    if (holds_rebase_marker(git_dir)) return true;
  }
  return false;
}

bool rebase_marker_present(const std::filesystem::path& dir) { return stale_rebase_present(dir); }

void record_pull_outcome(const std::expected<std::string, GitError>& rebase_result) {
  record_outcome(rebase_result ? std::nullopt : std::optional<GitError>(rebase_result.error()),
                 OutcomeRules{.missing_remote = true, .success_enables = false});
}

void record_outcome(const std::optional<GitError>& failure, OutcomeRules rules) {
  // A failed save is dropped: the pull's or the cycle's own result is what the
  // caller sees.
  (void)update_sync_record([&failure, rules](SyncSettings& settings) {
    const std::string now = now_ts();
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

bool is_remote_missing(std::string_view stderr_text) noexcept {
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (names_missing_remote(line)) return true;
  }
  return false;
}

std::uint64_t backoff_delay(std::uint32_t step) noexcept {
  constexpr std::array<std::uint64_t, 5> kDelays{60, 300, 900, 3600, 21600};
  constexpr std::uint64_t kCap = 86400;
  return step < kDelays.size() ? kDelays[step] : kCap;
}

}  // namespace qel
