// The three-way merge for a git without `merge-tree --write-tree` (before
// 2.38): git's own merge, run in a private worktree under the git directory
// that nothing but the merge uses. Slower, as it writes the index and the
// files the merge changes, but the same merge machinery (renames included)
// and the same stages; the user's tree and index are never touched.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/merge.h"
#include "common/tree_git.h"
#include "common/tree_merge.h"

namespace qel {

/// Where the private worktree lies under the git directory.
inline constexpr std::string_view kWorktreeMerge = "qel/merge-tree";

/// The private worktree: opened once per replay, removed with its
/// registration in the git directory when it goes out of scope, unless
/// leave() (a test's kill) keeps it for the next run to clear.
class WorktreeMerge {
 public:
  WorktreeMerge(TreeGit& git, const std::filesystem::path& git_dir);
  WorktreeMerge(const WorktreeMerge&) = delete;
  WorktreeMerge& operator=(const WorktreeMerge&) = delete;
  WorktreeMerge(WorktreeMerge&&) = delete;
  WorktreeMerge& operator=(WorktreeMerge&&) = delete;
  ~WorktreeMerge();

  /// Clears what a killed run left, then adds the worktree, detached at
  /// `commit` and without checking anything out.
  [[nodiscard]] std::expected<void, MergeError> open(const std::string& commit);

  /// Merges `theirs` into `ours` (commits) as merge-tree would, labelling
  /// the paths git moves aside as merge-tree does.
  [[nodiscard]] std::expected<TreeMerge, MergeError> merge(const std::string& ours,
                                                           const std::string& theirs,
                                                           bool unrelated);

  void leave() noexcept { left_ = true; }

 private:
  /// One `git merge` of `theirs` into `ours`, from a clean start.
  [[nodiscard]] std::expected<GitOutput, MergeError> run_merge(const std::string& ours,
                                                               const std::string& theirs,
                                                               bool unrelated);

  TreeGit& git_;
  std::filesystem::path dir_;
  bool opened_ = false;
  bool left_ = false;
  bool ort_ = true;  // the strategy merge-tree uses, until git says it has none
};

/// Removes the private worktree and its registration that a killed run left
/// under `git_dir`; true when nothing of it is left.
bool clear_worktree_merge(const std::filesystem::path& git_dir);

}  // namespace qel
