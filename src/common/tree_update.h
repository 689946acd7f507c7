// Moves a working tree and its branch to a new commit in one step that keeps
// the user's newer edits, with a marker so that a kill at any instant is
// finished or undone by the next run.
#pragma once

#include <qel/git.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/tree_git.h"

namespace qel {

// The marker and its recovery move to recovery.* with the engine's other
// markers; the step itself stays here.

/// The name of the marker under the git directory.
inline constexpr std::string_view kTreeUpdateMarker = "qel/tree-update";

/// One move of the branch `ref` ("refs/heads/main", HEAD's branch) and the
/// tree from `from` to `to`.
struct TreeMove {
  std::string ref;
  std::string from;
  std::string to;
};

/// A test's stop at a named point of the step ("marker-written",
/// "tree-read", "ref-updated"): true returns at once, as a kill there would
/// leave things.
using TreeUpdateSeam = std::function<bool(std::string_view point)>;

struct TreeUpdateFailed {
  RunError error;
  std::string what;  // the command, as "git read-tree"
};

/// Writes the marker, then `read-tree -m -u from to` (a path the user changed
/// that `to` also changes refuses the whole step: nothing moves), then
/// moves `ref` from `from` to `to` and removes the marker. A failure of the
/// tree's update (a full disk) is undone at once; the marker then is gone.
[[nodiscard]] std::expected<void, TreeUpdateFailed> move_tree(TreeGit& git,
                                                              const std::filesystem::path& git_dir,
                                                              const TreeMove& move,
                                                              const TreeUpdateSeam& seam = {});

/// What finish_tree_update found.
enum class TreeRecovery {
  Nothing,   // no marker
  Finished,  // the tree had been updated: the branch was moved too
  Undone,    // the tree had not: what the step wrote is back as it was
};

/// Finishes or undoes a step that a marker names. Undoing puts back every
/// path the step changes whose file holds the new version or a part of it
/// (what a killed or failed write leaves), and keeps any other content (an
/// edit the user made since), so no partly written file is ever committed.
[[nodiscard]] std::expected<TreeRecovery, TreeUpdateFailed> finish_tree_update(
    TreeGit& git, const std::filesystem::path& git_dir);

}  // namespace qel
