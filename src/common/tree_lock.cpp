/*
 * Finds the git directory that belongs to a working tree and takes an exclusive file lock inside
 * it. The lookup accepts a real ".git" directory or follows the name written in a ".git" file, as
 * linked worktrees have. The lock and the directory it was taken in are returned together.
 */
#include "common/tree_lock.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/text.h"

namespace qel {

std::vector<std::string> gitfile_names(const std::filesystem::path& dir) {
  const std::filesystem::path git_file = dir / ".git";
  std::error_code error;
  // The overload with an error code returns false instead of throwing when the path is missing or
  // cannot be examined.
  if (!std::filesystem::is_regular_file(git_file, error)) return {};
  // Bounded: a huge (say sparse) ".git" file names nothing and must not be
  // read into memory.
  const auto content = platform::read_file(git_file, kGitFileLimit);
  if (!content || !is_valid_utf8(*content)) return {};

  constexpr std::string_view kPrefix = "gitdir:";
  std::vector<std::string> names;
  for (const std::string_view raw : split_lines(*content)) {
    const std::string_view line = trim_white_space(raw);
    // "gitdir: ../r/.git" yields "../r/.git"; a line with nothing after the colon yields an empty
    // name, which stays in the list.
    if (line.starts_with(kPrefix))
      names.emplace_back(trim_white_space(line.substr(kPrefix.size())));
  }
  return names;
}

std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& dir) {
  const std::filesystem::path dot_git = dir / ".git";
  std::error_code error;
  if (std::filesystem::is_directory(dot_git, error)) return dot_git;

  const std::vector<std::string> names = gitfile_names(dir);
  if (names.empty()) return std::nullopt;
  // Only the first name counts: if it is unusable, later ones are not tried.
  const std::string& named = names.front();
  // A NUL would cut the name short and lock another directory than git uses.
  if (named.empty() || named.find('\0') != std::string::npos) return std::nullopt;
  // An absolute name replaces `dir` in this join, while a relative one is appended to it.
  std::filesystem::path git_dir = dir / platform::path_from_utf8(named);
  if (!std::filesystem::is_directory(git_dir, error)) return std::nullopt;
  return git_dir;
}

std::expected<TreeLock, TreeLockError> lock_tree(const std::filesystem::path& dir,
                                                 std::chrono::milliseconds wait) {
  std::optional<std::filesystem::path> git_dir = find_git_dir(dir);
  if (!git_dir) return std::unexpected(TreeLockError::NoGitDir);
  std::optional<platform::FileLock> lock =
      platform::FileLock::acquire(*git_dir / kTreeLockName, wait);
  if (!lock) return std::unexpected(TreeLockError::Busy);
  return TreeLock{std::move(*lock), std::move(*git_dir)};
}

}  // namespace qel
