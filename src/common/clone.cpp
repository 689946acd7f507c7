// The first sync into an empty directory.
#include <qel/clone.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/git_text.h"
#include "common/remote_host.h"
#include "common/sync_checks.h"
#include "common/sync_failure.h"
#include "common/text.h"
#include "common/tree_git.h"
#include "platform/file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeadsPrefix = "refs/heads/";

/// A hidden folder beside `dir` that nobody else uses: the clone is made
/// there, so that a failure removes only what the clone wrote and never what
/// another program put into `dir` meanwhile.
[[nodiscard]] std::expected<fs::path, std::error_code> make_work_folder(const fs::path& dir) {
  std::random_device random;
  std::error_code error;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path folder = dir.parent_path() / concat({".", platform::path_to_utf8(dir.filename()),
                                                  ".qel-clone-", std::to_string(random())});
    if (fs::create_directory(folder, error)) return folder;
    if (error) return std::unexpected(error);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

/// Removes the work folder however the clone ends, unless it was moved into place.
struct WorkFolder {
  explicit WorkFolder(fs::path made) : path(std::move(made)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

/// Puts the finished clone at `dir`: a rename of the whole folder when `dir`
/// is missing; else each entry into `dir`, ".git" last, so that what another
/// program wrote there stays. An entry of the same name in `dir` undoes the
/// moves made so far and fails.
[[nodiscard]] std::expected<void, std::error_code> move_into_place(const fs::path& folder,
                                                                   const fs::path& dir) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(dir, error))) {
    fs::rename(folder, dir, error);
    if (!error) return {};
    if (fs::exists(fs::symlink_status(dir))) error.clear();  // made meanwhile: move entries
    if (error) return std::unexpected(error);
  }
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename());
  }
  if (error) return std::unexpected(error);
  std::stable_partition(names.begin(), names.end(),
                        [](const fs::path& name) { return name != ".git"; });
  std::vector<fs::path> moved;
  for (const fs::path& name : names) {
    if (fs::exists(fs::symlink_status(dir / name, error))) {
      error = std::make_error_code(std::errc::file_exists);
    } else {
      fs::rename(folder / name, dir / name, error);
    }
    if (error) {
      std::error_code ignored;
      for (const fs::path& back : moved) fs::rename(dir / back, folder / back, ignored);
      return std::unexpected(error);
    }
    moved.push_back(name);
  }
  return {};
}

/// What the remote offers: the branch its HEAD names, if any, and its branches.
struct RemoteBranches {
  std::optional<std::string> head;
  std::vector<std::string> names;
};

/// Reads `ls-remote --symref` output: "ref: refs/heads/B<TAB>HEAD" names the
/// default branch, "<oid><TAB>refs/heads/B" each branch.
[[nodiscard]] RemoteBranches read_remote_branches(std::string_view text) {
  RemoteBranches out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view left = line.substr(0, tab);
    const std::string_view right = line.substr(tab + 1);
    if (left.starts_with("ref: ") && right == "HEAD") {
      left.remove_prefix(5);
      if (left.starts_with(kHeadsPrefix)) out.head = std::string(left.substr(kHeadsPrefix.size()));
    } else if (right.starts_with(kHeadsPrefix)) {
      out.names.emplace_back(right.substr(kHeadsPrefix.size()));
    }
  }
  return out;
}

/// The branch to check out, or the refusal that names the remote's branches.
[[nodiscard]] std::expected<std::string, SyncFailure> choose_branch(const RemoteBranches& remote,
                                                                    std::string_view requested,
                                                                    std::string_view url) {
  // An empty remote: the branch is born by the first sync's push.
  if (remote.names.empty()) return requested.empty() ? std::string("main") : std::string(requested);
  const auto has = [&](std::string_view name) {
    return std::find(remote.names.begin(), remote.names.end(), name) != remote.names.end();
  };
  if (requested.empty()) {
    if (remote.head && has(*remote.head)) return *remote.head;
    if (has("main")) return std::string("main");
    if (remote.names.size() == 1) return remote.names.front();
  } else if (has(requested)) {
    return std::string(requested);
  }
  std::string listed;
  for (const std::string& name : remote.names) listed += (listed.empty() ? "" : ", ") + name;
  const std::string what = requested.empty() ? std::string("names no default branch")
                                             : concat({"has no branch ", requested});
  return std::unexpected(refusal(Refusal::NoSuchBranch,
                                 concat({std::string(url), " ", what, "; its branches: ", listed,
                                         "; choose one with --branch"})));
}

/// git's clone of `branch` (empty: the remote's HEAD) into the empty folder
/// of `git`, that branch alone and without tags, as the sync fetches; then
/// git's usual fetch refspec in place of the one "--single-branch" narrowed
/// to the branch, so that a fetch of another branch by name updates its
/// remote-tracking branch as in any clone. "--no-local": a path remote is
/// fetched as any other, with progress, never copied silently for longer
/// than the idle limit.
/// A failed step's error as the step's result, built in place: through a
/// std::unexpected, g++ 12 at -O3 warns (falsely) that the variant may be
/// used uninitialised.
[[nodiscard]] std::expected<void, RunError> failed_step(RunError&& error) {
  return std::expected<void, RunError>(std::unexpect, std::move(error));
}

[[nodiscard]] std::expected<void, RunError> clone_into(TreeGit& git, std::string_view url,
                                                       std::string_view branch) {
  auto cloned = branch.empty()
                    ? git.transfer({"clone", "--no-local", "--single-branch", "--no-tags",
                                    "--origin", "origin", "--", url, "."})
                    : git.transfer({"clone", "--no-local", "--single-branch", "--no-tags",
                                    "--origin", "origin", "--branch", branch, "--", url, "."});
  if (!cloned) return failed_step(std::move(cloned.error()));
  if (auto set = git.run({"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"},
                         git.limits().command);
      !set) {
    return failed_step(std::move(set.error()));
  }
  return {};
}

/// An empty remote: a repository whose unborn `branch` the first sync pushes.
[[nodiscard]] std::expected<void, RunError> start_empty(TreeGit& git, std::string_view url,
                                                        std::string_view branch,
                                                        std::chrono::milliseconds limit) {
  if (auto init = git.run({"init", "--quiet"}, limit); !init) {
    return failed_step(std::move(init.error()));
  }
  if (auto added = git.run({"remote", "add", "origin", url}, limit); !added) {
    return failed_step(std::move(added.error()));
  }
  if (auto head = git.run({"symbolic-ref", "HEAD", concat({kHeadsPrefix, branch})}, limit); !head) {
    return failed_step(std::move(head.error()));
  }
  return {};
}

}  // namespace

std::expected<std::string, SyncFailure> clone_branch(std::string_view url, std::string_view branch,
                                                     const fs::path& dir,
                                                     const SyncOptions& options) {
  if (url.empty() || url.starts_with('-')) {
    return std::unexpected(
        refusal(Refusal::InvalidUrl, concat({"'", url, "' is not a repository URL"})));
  }
  if (!branch.empty()) {
    if (auto valid = check_branch(branch); !valid) return std::unexpected(valid.error());
  }
  if (auto valid = check_path(dir); !valid) return std::unexpected(valid.error());
  std::error_code error;
  const bool existed = fs::exists(fs::symlink_status(dir, error));
  if (existed && (!fs::is_directory(dir, error) || !fs::is_empty(dir, error) || error)) {
    return std::unexpected(refusal(
        Refusal::NotEmpty, platform::path_to_utf8(dir) + " exists and is not an empty directory"));
  }
  // A trailing separator would leave the name of the folder empty.
  fs::path target = fs::absolute(dir, error).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();

  const auto fail = [&](const RunError& e, std::string_view what, bool stopped) {
    return std::unexpected(run_failure(SyncStep::Fetch, stopped ? RunError{Cancelled{}} : e, what,
                                       "the clone was cancelled", remote_host(url)));
  };
  if (!existed) fs::create_directories(target.parent_path(), error);
  auto made = make_work_folder(target);
  if (!made) return fail(Io{made.error()}, "cannot make the clone's folder", false);
  std::optional<WorkFolder> folder(std::in_place, std::move(*made));

  TreeGit git(folder->path, options.deadline, options.stop, options.limits);
  const std::chrono::milliseconds limit = options.limits.command;
  git.set_remote(url, std::nullopt);
  git.set_progress(options.on_progress);
  const auto failed = [&](const RunError& e, std::string_view what) {
    return fail(e, what, git.stop_requested());
  };
  // git's own clone, one command and one talk with the remote in the usual
  // case; the remote is asked what it offers only when the clone cannot say.
  auto cloned = clone_into(git, url, branch);
  std::string name(branch);
  bool done = cloned.has_value();
  if (!cloned) {
    // A branch that is missing, or a remote without branches; any other
    // failure is the clone's, and asking again would only wait twice.
    if (branch.empty() || git.stop_requested() || !says_clone_branch_missing(cloned.error())) {
      return failed(cloned.error(), "git clone");
    }
  } else if (branch.empty()) {
    // An empty remote, or a HEAD that names no branch of it, gives a clone
    // without a branch checked out: then the choice is made below.
    auto head = git.run({"rev-parse", "--symbolic-full-name", "HEAD"}, limit);
    done = head.has_value() && head->starts_with(kHeadsPrefix);
    if (done) name = head->substr(kHeadsPrefix.size());
  }
  if (!done) {
    // The remote's default branch and its branches, read from exit-status-free
    // plumbing output rather than from an error message.
    auto listed = git.ask_remote({"ls-remote", "--symref", url, "HEAD", "refs/heads/*"});
    if (!listed) {
      if (!cloned) return failed(cloned.error(), "git clone");
      return failed(listed.error(), "git ls-remote");
    }
    const RemoteBranches remote = read_remote_branches(*listed);
    auto chosen = choose_branch(remote, branch, url);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // The branch was there after all: the clone failed for a reason of its own.
    if (!cloned && !remote.names.empty()) return failed(cloned.error(), "git clone");
    name = std::move(*chosen);
    // A fresh folder: the first clone's is not the place for the second.
    folder.reset();
    made = make_work_folder(target);
    if (!made) return fail(Io{made.error()}, "cannot make the clone's folder", false);
    folder.emplace(std::move(*made));
    TreeGit again(folder->path, options.deadline, options.stop, options.limits);
    again.set_remote(url, std::nullopt);
    again.set_progress(options.on_progress);
    if (auto second = remote.names.empty() ? start_empty(again, url, name, limit)
                                           : clone_into(again, url, name);
        !second) {
      return fail(second.error(), remote.names.empty() ? "git init" : "git clone",
                  again.stop_requested());
    }
    if (again.stop_requested()) return fail(Cancelled{}, "", true);
  }
  if (git.stop_requested()) return fail(Cancelled{}, "", true);
  if (auto placed = move_into_place(folder->path, target); !placed) {
    return fail(Io{placed.error()},
                concat({"cannot move the clone into ", platform::path_to_utf8(target)}), false);
  }
  return name;
}

}  // namespace qel
