// One pull or sync at a time per working tree: a lock file in its git directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace qel {

/// The most of a ".git" file that is read. git writes one short "gitdir:"
/// line; a larger file names no git directory.
inline constexpr std::size_t kGitFileLimit = std::size_t{64} * 1024;

/// The name of the lock file in the git directory.
inline constexpr std::string_view kTreeLockName = "qel-tree.lock";

/// The names on the "gitdir:" lines of `dir`/.git, in file order, each line and
/// name trimmed of white space, when that is a regular file of at most
/// kGitFileLimit bytes of UTF-8; none otherwise. A name may be empty or hold a
/// NUL byte: each caller has its rule for those.
[[nodiscard]] std::vector<std::string> gitfile_names(const std::filesystem::path& dir);

/// The git directory of the working tree at `dir`: `dir`/.git when that is a
/// directory; else, when `dir`/.git is a regular file of at most kGitFileLimit
/// bytes of UTF-8, the path on its first "gitdir:" line (white space trimmed,
/// a relative path taken from `dir`) if a directory is there. nullopt when
/// neither holds: `dir` is no working tree that the engine can lock.
[[nodiscard]] std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& dir);

/// Why `lock_tree` took no lock.
enum class TreeLockError {
  NoGitDir,  // find_git_dir found no git directory
  Busy,      // another holder kept it for the whole wait, or the lock file cannot be made
};

/// A held tree lock and the git directory it lives in.
struct TreeLock {
  platform::FileLock lock;
  std::filesystem::path git_dir;
};

/// Takes the exclusive lock of the working tree at `dir` (kTreeLockName in its
/// git directory, so a linked worktree has a lock of its own), waiting at most
/// `wait` while another process or thread holds it. Held until the TreeLock
/// is destroyed; the lock file itself stays. Blocks for at most `wait`.
[[nodiscard]] std::expected<TreeLock, TreeLockError> lock_tree(const std::filesystem::path& dir,
                                                               std::chrono::milliseconds wait);

}  // namespace qel
