// The first sync into an empty directory.
#include <qel/clone.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/git_text.h"
#include "common/sync_checks.h"
#include "common/sync_failure.h"
#include "common/text.h"
#include "common/tree_git.h"
#include "platform/file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kCommandLimit = CommandLimits{}.command;

/// Empties what a failed clone left in `dir`: the directory itself when the
/// clone made it, its entries when it was empty before.
void clear_clone(const fs::path& dir, bool existed) {
  std::error_code error;
  if (!existed) {
    fs::remove_all(dir, error);
    return;
  }
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    fs::remove_all(it->path(), entry_error);
  }
}

}  // namespace

std::expected<void, SyncFailure> clone_branch(std::string_view url, std::string_view branch,
                                              const fs::path& dir, const SyncOptions& options) {
  if (url.empty() || url.starts_with('-')) {
    return std::unexpected(
        refusal(Refusal::InvalidUrl, concat({"'", url, "' is not a repository URL"})));
  }
  if (auto valid = check_branch(branch); !valid) return std::unexpected(valid.error());
  if (auto valid = check_path(dir); !valid) return std::unexpected(valid.error());
  std::error_code error;
  const bool existed = fs::exists(fs::symlink_status(dir, error));
  if (existed && (!fs::is_directory(dir, error) || !fs::is_empty(dir, error) || error)) {
    return std::unexpected(refusal(
        Refusal::NotEmpty, platform::path_to_utf8(dir) + " exists and is not an empty directory"));
  }

  const std::string name(branch);
  // Made by hand rather than by "git clone", so that one command set serves
  // a remote with the branch, an empty remote and one without the branch.
  TreeGit git(dir, options.deadline, options.stop);
  const auto fail = [&](RunError e, std::string_view what) {
    clear_clone(dir, existed);
    if (git.stop_requested()) e = Cancelled{};
    return run_failure(SyncStep::Fetch, e, what, "the clone was cancelled");
  };
  if (fs::create_directories(dir, error); error) {
    return std::unexpected(fail(Io{error}, "cannot make the directory"));
  }
  if (auto made = git.run({"init", "--quiet", "--initial-branch=" + name}, kCommandLimit); !made) {
    return std::unexpected(fail(std::move(made.error()), "git init"));
  }
  if (auto added = git.run({"remote", "add", "origin", url}, kCommandLimit); !added) {
    return std::unexpected(fail(std::move(added.error()), "git remote add"));
  }
  auto fetched = git.run(
      {"fetch", "origin", "+refs/heads/" + name + ":refs/remotes/origin/" + name}, kCommandLimit);
  if (!fetched) {
    // An empty remote, or one without the branch: the branch stays unborn and
    // the first sync_branch pushes it.
    if (!git.stop_requested() && says_remote_branch_missing(fetched.error())) return {};
    return std::unexpected(fail(std::move(fetched.error()), "git fetch"));
  }
  if (auto checked =
          git.run({"checkout", "--quiet", "-B", name, "--track", "origin/" + name}, kCommandLimit);
      !checked) {
    return std::unexpected(fail(std::move(checked.error()), "git checkout"));
  }
  return {};
}

}  // namespace qel
