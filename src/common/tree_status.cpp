// What a working tree and its sync record say now.
#include <qel/outcome.h>
#include <qel/settings_store.h>
#include <qel/tree_status.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/git_text.h"
#include "common/merge.h"
#include "common/porcelain.h"
#include "common/recovery.h"
#include "common/sync_checks.h"
#include "common/sync_failure.h"
#include "common/tree_git.h"
#include "platform/utf8.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kReadLimit = 30s;

// "refs/heads/feature/x" gives "feature/x". A ref outside refs/heads/ gives an empty string, which
// head_branch takes as not being on a branch.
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

/// The conflict copies among the tree's files, tracked or not (ignored ones
/// left out): a file, or the folder of files, that carries a copy's name.
[[nodiscard]] std::expected<std::vector<std::string>, RunError> conflict_copies(TreeGit& git) {
  auto out = git.run_bytes(
      {"--no-optional-locks", "ls-files", "-z", "--cached", "--others", "--exclude-standard"},
      kReadLimit);
  // Built in place: through a std::unexpected, g++ 12 at -O3 warns (falsely)
  // that the error's variant may be used uninitialised.
  if (!out) {
    return std::expected<std::vector<std::string>, RunError>(std::unexpect, std::move(out.error()));
  }
  std::vector<std::string> copies;
  const std::string_view listed = *out;
  for (std::size_t start = 0; start < listed.size();) {
    const std::size_t end = std::min(listed.find('\0', start), listed.size());
    const std::string_view path = listed.substr(start, end - start);
    start = end + 1;
    for (std::size_t from = 0; from < path.size();) {
      const std::size_t slash = std::min(path.find('/', from), path.size());
      if (is_conflict_copy_name(path.substr(from, slash - from))) {
        std::string copy = decode_utf8_lossy(path.substr(0, slash));
        if (std::ranges::find(copies, copy) == copies.end()) copies.push_back(std::move(copy));
        break;
      }
      from = slash + 1;
    }
  }
  std::ranges::sort(copies);
  return copies;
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
  // Read before git runs, as the record a caller passes is.
  return tree_status(dir, branch, load_sync_settings());
}

std::expected<TreeStatus, SyncFailure> tree_status(const std::filesystem::path& dir,
                                                   std::string_view branch, SyncSettings record) {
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
  auto copies = conflict_copies(git);
  if (!copies) return std::unexpected(read_failure(git, copies.error(), "git ls-files"));
  status.conflict_copies = std::move(*copies);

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
  status.record = std::move(record);
  status.due = sync_due(status.record, std::chrono::system_clock::now());
  return status;
}

std::expected<bool, SyncFailure> has_uncommitted(const std::filesystem::path& dir) {
  TreeGit git(dir, kReadLimit, {});
  auto out = git.run_bytes({"--no-optional-locks", "status", "--porcelain", "-z"}, kReadLimit);
  if (!out) return std::unexpected(read_failure(git, out.error(), "git status"));
  return !out->empty();
}

}  // namespace qel
