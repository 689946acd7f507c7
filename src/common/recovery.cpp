#include "common/recovery.h"

#include <qel/git.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/killed_run.h"
#include "common/text.h"
#include "common/tree_lock.h"
#include "common/tree_update.h"
#include "platform/file.h"
#include "platform/identity.h"

namespace qel {
namespace {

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

/// The first line of a command's output.
[[nodiscard]] std::string line_of(std::string_view out) {
  return std::string(out.substr(0, out.find('\n')));
}

}  // namespace

bool gitfile_rebase_pending(const std::filesystem::path& dir) {
  for (const std::filesystem::path& git_dir : gitfile_dirs(dir)) {
    if (holds_rebase_marker(git_dir)) return true;
  }
  return false;
}

bool rebase_marker_present(const std::filesystem::path& dir) {
  const bool in_git_dir = holds_rebase_marker(dir / ".git");
  // Looked at in every case, whether or not the ".git" directory had a marker.
  const bool behind_git_file = gitfile_rebase_pending(dir);
  return in_git_dir || behind_git_file;
}

std::optional<GitError> abort_rebase(TreeGit& git, const std::filesystem::path& dir,
                                     std::chrono::milliseconds limit) {
  if (!rebase_marker_present(dir)) return std::nullopt;
  // Only an abort that ran to its end and failed on a damaged state is
  // followed by "--quit", which drops that state and leaves the files as they
  // are: after a timed-out or unstartable abort the state may be sound, and
  // quitting it would strand the tree on a detached HEAD with no later abort
  // to bring it back.
  const auto aborted = git.run_to_end({"rebase", "--abort"}, limit);
  if (!aborted && std::holds_alternative<Nonzero>(aborted.error()) && rebase_state_damaged(dir)) {
    (void)git.run_to_end({"rebase", "--quit"}, limit);
  }
  if (!rebase_marker_present(dir)) return std::nullopt;
  if (!aborted) return aborted.error();
  return Nonzero{"the rebase state is still there after git rebase --abort"};
}

void recover_stale_rebase(const std::filesystem::path& dir) {
  recover_stale_rebase(dir, CommandLimits{}.abort);
}

std::string rebasing_branch(const std::filesystem::path& git_dir) {
  for (const std::string_view marker : kRebaseMarkers) {
    const auto name = platform::read_file(git_dir / marker / "head-name", 4096);
    if (!name) continue;
    std::string_view ref = trim_white_space(*name);
    if (ref.starts_with("refs/heads/")) ref.remove_prefix(std::string_view("refs/heads/").size());
    return std::string(ref);
  }
  return {};
}

void recover_stale_rebase(const std::filesystem::path& dir, std::chrono::milliseconds abort_limit) {
  if (!rebase_marker_present(dir)) return;

  TreeGit git(dir, std::chrono::milliseconds::max(), {});
  const std::optional<std::filesystem::path> git_dir = find_git_dir(dir);
  const std::string branch = git_dir ? rebasing_branch(*git_dir) : std::string();
  // What could not be undone stays saved or in place for the next run; a
  // marker found and acted on is counted either way.
  (void)recover_killed_run(
      git, dir, branch,
      CopyNaming{.host = platform::host_name(), .now = std::chrono::system_clock::now()},
      abort_limit);
  count_recovered_abort();
}

std::expected<TreeRecovery, TreeUpdateFailed> finish_tree_update(
    TreeGit& git, const std::filesystem::path& git_dir) {
  const std::filesystem::path marker = tree_update_marker(git_dir);
  std::error_code error;
  if (!std::filesystem::exists(marker, error)) return TreeRecovery::Nothing;
  const auto move = read_tree_marker(marker);
  if (!move) {
    // Torn while it was written: the step had not begun.
    remove_tree_marker(marker);
    return TreeRecovery::Nothing;
  }
  auto at = tree_update_git(git, {"rev-parse", "--verify", "--end-of-options", move->ref},
                            "git rev-parse");
  if (!at) return std::unexpected(std::move(at.error()));
  auto index = tree_update_git(git, {"write-tree"}, "git write-tree");
  if (!index) return std::unexpected(std::move(index.error()));
  auto target = tree_update_git(
      git, {"rev-parse", "--verify", "--end-of-options", move->to + "^{tree}"}, "git rev-parse");
  if (!target) return std::unexpected(std::move(target.error()));
  if (line_of(*index) == line_of(*target)) {
    // read-tree writes the index last: the tree is whole.
    if (line_of(*at) != move->to) {
      auto moved =
          tree_update_git(git, {"update-ref", "-m", "qel: sync", move->ref, move->to, move->from},
                          "git update-ref");
      if (!moved) return std::unexpected(std::move(moved.error()));
    }
    remove_tree_marker(marker);
    return TreeRecovery::Finished;
  }
  if (auto undone = undo_tree_move(git, *move); !undone)
    return std::unexpected(std::move(undone.error()));
  remove_tree_marker(marker);
  return TreeRecovery::Undone;
}

}  // namespace qel
