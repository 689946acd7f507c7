// What a working tree and its sync record say now.
#include <qel/outcome.h>
#include <qel/settings_store.h>
#include <qel/tree_status.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/git_text.h"
#include "common/porcelain.h"
#include "common/recovery.h"
#include "common/sync_checks.h"
#include "common/sync_failure.h"
#include "common/tree_git.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kReadLimit = 30s;

[[nodiscard]] std::string short_branch(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  return ref.starts_with(kHeads) ? std::string(ref.substr(kHeads.size())) : std::string{};
}

/// The failure of a read that found no repository or could not run.
[[nodiscard]] SyncFailure read_failure(const TreeGit& git, const RunError& error,
                                       std::string_view what) {
  if (says_not_a_repository(error)) return not_a_working_tree(git.dir_text());
  return run_failure(SyncStep::Refused, error, what, "cancelled");
}

}  // namespace

std::expected<std::string, SyncFailure> head_branch(const std::filesystem::path& dir) {
  if (auto valid = check_path(dir); !valid) return std::unexpected(valid.error());
  TreeGit git(dir, kReadLimit, {});
  if (auto own = check_own_tree(git, dir, SyncStep::Refused); !own) {
    return std::unexpected(own.error());
  }
  auto ref = git.run({"symbolic-ref", "-q", "HEAD"}, kReadLimit);
  if (!ref) {
    if (!says_not_a_repository(ref.error()) && said_nothing(ref.error())) {
      return std::unexpected(refusal(Refusal::NotOnBranch, "HEAD is detached"));
    }
    return std::unexpected(read_failure(git, ref.error(), "git symbolic-ref"));
  }
  std::string name = short_branch(*ref);
  if (name.empty())
    return std::unexpected(refusal(Refusal::NotOnBranch, "HEAD is not on a branch"));
  return name;
}

std::expected<TreeStatus, SyncFailure> tree_status(const std::filesystem::path& dir,
                                                   std::string_view branch) {
  if (!branch.empty()) {
    if (auto valid = check_branch(branch); !valid) return std::unexpected(valid.error());
  }
  if (auto valid = check_path(dir); !valid) return std::unexpected(valid.error());
  TreeGit git(dir, kReadLimit, {});
  // Without this, a folder whose ".git" is no repository would report the
  // repository around it.
  if (auto own = check_own_tree(git, dir, SyncStep::Refused); !own) {
    return std::unexpected(own.error());
  }
  // Without optional locks a status only reads, even the index's stat cache.
  auto out = git.run({"--no-optional-locks", "status", "--porcelain=v2", "--branch", "--show-stash",
                      "-z", "--untracked-files=all"},
                     kReadLimit);
  if (!out) return std::unexpected(read_failure(git, out.error(), "git status"));
  const StatusScan scan = parse_status(*out);
  TreeStatus status;
  status.branch = scan.branch;
  status.head = scan.head;
  status.changed_files = scan.changed;
  status.untracked_files = scan.untracked;
  status.stash_entries = scan.stash;
  status.rebase_in_progress = rebase_marker_present(dir);

  const std::string name = branch.empty() ? scan.branch.value_or("") : std::string(branch);
  if (!name.empty()) {
    // Fails when the branch has no commit or "origin/<branch>" was never
    // fetched: then neither count is known.
    const std::string range = "refs/heads/" + name + "...refs/remotes/origin/" + name;
    if (auto counts = git.run({"rev-list", "--left-right", "--count", range, "--"}, kReadLimit)) {
      if (const auto divergence = parse_divergence(*counts)) {
        status.ahead = divergence->left;
        status.behind = divergence->right;
      }
    }
  }
  status.record = load_sync_settings();
  status.due = sync_due(status.record, std::chrono::system_clock::now());
  return status;
}

}  // namespace qel
