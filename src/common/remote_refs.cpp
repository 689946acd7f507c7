#include <qel/remote_refs.h>

#include <string>
#include <string_view>
#include <system_error>

#include "common/remote_host.h"
#include "common/tree_git.h"
#include "platform/file.h"

namespace qel {
namespace {

// The path a local URL names as this system spells it: file:// dropped
// ("file:///C:/x" keeps its drive), a relative one taken from the tree,
// where git runs.
[[nodiscard]] std::filesystem::path local_path(const std::filesystem::path& dir,
                                               std::string_view url) {
  constexpr std::string_view kFile = "file://";
  if (url.starts_with(kFile)) {
    url.remove_prefix(kFile.size());
#ifdef _WIN32
    if (url.size() >= 3 && url[0] == '/' && url[2] == ':') url.remove_prefix(1);
#endif
  }
  auto path = platform::path_from_utf8(url);
  return path.is_absolute() ? path : dir / path;
}

[[nodiscard]] bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

[[nodiscard]] bool is_there(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::optional<RemoteRefDirs> local_remote_refs(const std::filesystem::path& dir,
                                               std::chrono::milliseconds limit) {
  TreeGit git(dir, limit, {});
  // As the transport reads it: with the user's insteadOf rewrites applied.
  auto url = git.run({"ls-remote", "--get-url", "origin"}, limit);
  if (!url || url->empty() || !remote_host(*url).host.empty()) return {};
  // "scheme://" other than file:// reaches another program, even on this machine.
  if (url->find("://") != std::string::npos && !url->starts_with("file://")) return {};
  const auto path = local_path(dir, *url);
  // A working tree's repository, or a bare one; a ".git" file (a worktree or
  // a submodule) points elsewhere and is left to the transport.
  std::filesystem::path git_dir = path / ".git";
  if (!is_dir(git_dir)) git_dir = path;
  if (!is_there(git_dir / "HEAD") || !is_dir(git_dir / "refs" / "heads")) return {};
  // Refs kept elsewhere than in these files.
  if (is_there(git_dir / "commondir") || is_there(git_dir / "reftable")) return {};
  return RemoteRefDirs{.git_dir = git_dir, .heads = git_dir / "refs" / "heads"};
}

}  // namespace qel
