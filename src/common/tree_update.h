// Moves a working tree and its branch to a new commit in one step that keeps
// the user's newer edits, with a marker so that a kill at any instant is
// finished or undone by the next run.
#pragma once

#include <qel/git.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tree_git.h"

namespace qel {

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

/// The tree's disk could not hold what the move writes.
struct DiskShort {
  std::uintmax_t free = 0;    // bytes free where the tree is, after the undo
  std::uintmax_t needed = 0;  // bytes of the files the move writes
};

struct TreeUpdateFailed {
  RunError error;
  std::string what;  // the command, as "git read-tree"
  // Set when a failed tree update wants more space than the disk has: git
  // says only that it could not write a file.
  std::optional<DiskShort> disk = std::nullopt;
};

/// Writes the marker, then `read-tree -m -u from to` (a path the user changed
/// that `to` also changes refuses the whole step: nothing moves), then
/// moves `ref` from `from` to `to` and removes the marker. A failure of the
/// tree's update (a full disk) is undone at once; the marker then is gone,
/// and `disk` says when the files would not fit.
[[nodiscard]] std::expected<void, TreeUpdateFailed> move_tree(TreeGit& git,
                                                              const std::filesystem::path& git_dir,
                                                              const TreeMove& move,
                                                              const TreeUpdateSeam& seam = {});

/// The marker's path under the git directory.
[[nodiscard]] std::filesystem::path tree_update_marker(const std::filesystem::path& git_dir);

/// The move a marker names; none when it is missing or torn.
[[nodiscard]] std::optional<TreeMove> read_tree_marker(const std::filesystem::path& marker);

/// Removes the marker; a failure is ignored (the next run finds it again).
void remove_tree_marker(const std::filesystem::path& marker);

/// Puts back every path the move changes whose file holds the new version or
/// a part of it (what a killed or failed write leaves), and keeps any other
/// content (an edit the user made since). The index must still hold `from`.
[[nodiscard]] std::expected<void, TreeUpdateFailed> undo_tree_move(TreeGit& git,
                                                                   const TreeMove& move);

/// A git command that must exit 0: its standard output as bytes.
[[nodiscard]] std::expected<std::string, TreeUpdateFailed> tree_update_git(
    TreeGit& git, std::vector<std::string> args, std::string_view what);

}  // namespace qel
