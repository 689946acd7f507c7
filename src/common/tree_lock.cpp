#include "common/tree_lock.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/text.h"

namespace qel {

std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& dir) {
  const std::filesystem::path dot_git = dir / ".git";
  std::error_code error;
  const auto status = std::filesystem::status(dot_git, error);
  if (std::filesystem::is_directory(status)) return dot_git;
  if (!std::filesystem::is_regular_file(status)) return std::nullopt;

  const auto content = platform::read_file(dot_git, kGitFileLimit);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;

  constexpr std::string_view kPrefix = "gitdir:";
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.starts_with(kPrefix)) continue;

    const std::string_view named = trim_white_space(line.substr(kPrefix.size()));
    // A NUL would cut the name short and lock another directory than git uses.
    if (named.empty() || named.find('\0') != std::string_view::npos) return std::nullopt;
    std::filesystem::path git_dir = dir / platform::path_from_utf8(named);
    if (!std::filesystem::is_directory(git_dir, error)) return std::nullopt;
    return git_dir;
  }
  return std::nullopt;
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
