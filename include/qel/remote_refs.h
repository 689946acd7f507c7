// Where a remote on this machine (a path or a file:// URL) keeps its
// branches, so that a watch can see them move instead of asking.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace qel {

/// The two places whose changes may move a local remote's branch tip.
struct RemoteRefDirs {
  std::filesystem::path git_dir;  // its top holds "packed-refs"
  std::filesystem::path heads;    // "refs/heads": the loose branch files, in folders of their own
};

/// Origin's ref folders when its URL (after git's URL rewriting) names a
/// repository on this machine that keeps its refs in files; nothing for
/// every other URL, a remote that cannot be found or read, a worktree's or
/// a reftable repository: those are asked over git's transport instead.
[[nodiscard]] std::optional<RemoteRefDirs> local_remote_refs(const std::filesystem::path& dir,
                                                             std::chrono::milliseconds limit);

}  // namespace qel
