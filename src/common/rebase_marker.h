// How a pull finds a rebase left unfinished behind a ".git" file (a linked
// worktree or a submodule); the engine's own, not part of the public surface.
#pragma once

#include <filesystem>

namespace qel {

/// True when `dir`/.git is a file whose "gitdir:" lines name a git directory
/// holding "rebase-merge" or "rebase-apply".
[[nodiscard]] bool gitfile_rebase_pending(const std::filesystem::path& dir);

}  // namespace qel
