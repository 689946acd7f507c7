/*
 * Decides whether a working tree may be synced: an empty result lets the caller go on, a
 * SyncFailure says why not. Branch, path and message are judged from the arguments; the origin and
 * unmerged checks read data the caller already took from git; the others look on disk or run git
 * through the caller's TreeGit. The sync cycle calls check_own_tree first of those that need a
 * repository, since later answers concern `dir` only once git is known to work on that very tree.
 * No state is kept between calls.
 */
#include "common/sync_checks.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "common/branch_name.h"
#include "common/git_text.h"
#include "common/sync_failure.h"
#include "common/text.h"
#include "platform/file.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Each check reads a little from the repository; none talks to a remote.
constexpr std::chrono::milliseconds kCheckLimit = 30s;

/// True when the entry's metadata can be read, links not followed.
[[nodiscard]] bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  // A dangling symbolic link counts as present, because the link itself is examined. The error
  // code keeps a missing entry from throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

/// The paths that ".gitmodules" gives its submodules; none without the file.
[[nodiscard]] std::vector<std::string> submodule_paths(TreeGit& git,
                                                       const std::filesystem::path& dir) {
  if (!entry_exists(dir / ".gitmodules")) return {};
  // The pattern takes submodule.libs/a.path but not submodule.libs/a.url. With -z each entry ends
  // in a NUL, so a path holding spaces or a newline stays whole.
  auto out =
      git.run({"config", "-z", "--file", ".gitmodules", "--get-regexp", R"(^submodule\..*\.path$)"},
              kCheckLimit);
  // No path in the file, or a file git cannot read: no submodule to allow.
  if (!out) return {};
  return config_values(*out);
}

}  // namespace

std::expected<void, SyncFailure> check_branch(std::string_view branch) {
  if (!is_valid_branch_name(branch)) {
    return std::unexpected(
        refusal(Refusal::InvalidBranch, concat({"'", branch, "' is not a valid branch name"})));
  }
  return {};
}

std::expected<void, SyncFailure> check_exact_path(const std::filesystem::path& dir) {
  if (!platform::path_is_exact_text(dir)) {
    return std::unexpected(refusal(
        Refusal::InvalidPath,
        concat({"the path ", platform::path_to_utf8(dir), " cannot be handed to git exactly"})));
  }
  return {};
}

std::expected<void, SyncFailure> check_path(const std::filesystem::path& dir) {
  // The text is the one check_exact_path builds, with nothing where the path would stand, hence
  // the two spaces.
  if (dir.empty()) {
    return std::unexpected(
        refusal(Refusal::InvalidPath, "the path  cannot be handed to git exactly"));
  }
  return check_exact_path(dir);
}

std::expected<void, SyncFailure> check_message(std::string_view message) {
  // The empty test is needed because an empty message trims to nothing too: "" passes, while a
  // lone newline is refused.
  if (!message.empty() && trim_white_space(message).empty()) {
    return std::unexpected(
        refusal(Refusal::InvalidMessage, "the commit message holds nothing but white space"));
  }
  return {};
}

std::expected<void, SyncFailure> check_own_tree(TreeGit& git, const std::filesystem::path& dir,
                                                SyncStep step) {
  auto top = git.run({"rev-parse", "--show-toplevel"}, kCheckLimit);
  if (!top) {
    // No repository, a bare one, or a ".git" git cannot read: no working tree.
    if (std::holds_alternative<Nonzero>(top.error())) {
      return std::unexpected(not_a_working_tree(git.dir_text()));
    }
    // Without an exit status from git, nothing is known about the tree, so the cause is reported
    // under the caller's step instead.
    return std::unexpected(run_failure(step, top.error(), "git rev-parse", "cancelled"));
  }
  std::error_code error;
  // Compares file system entries, not text, so another spelling of `dir` or a link to it still
  // matches, while a subfolder of the tree does not. An error makes equivalent() return false,
  // which refuses.
  if (top->empty() || !std::filesystem::equivalent(platform::path_from_utf8(*top), dir, error)) {
    return std::unexpected(not_a_working_tree(git.dir_text()));
  }
  return {};
}

std::expected<void, SyncFailure> check_origin(std::span<const std::string> keys,
                                              std::string_view dir_text) {
  // The closing dot matters: remote.origin2.url must not count as origin.
  if (std::ranges::any_of(
          keys, [](const std::string& key) { return key.starts_with("remote.origin."); })) {
    return {};
  }
  return std::unexpected(
      refusal(Refusal::NoOrigin, concat({dir_text, " has no remote named origin"})));
}

std::expected<void, SyncFailure> check_no_operation(const std::filesystem::path& git_dir,
                                                    std::string_view dir_text) {
  struct State {
    std::string_view marker;
    std::string_view what;
  };
  // The first marker found names the state, so a stopped sequence that also has CHERRY_PICK_HEAD
  // is called a cherry-pick. A rebase is absent here because the cycle tests for it separately,
  // after its own recovery.
  constexpr std::array<State, 4> kStates{{
      {"MERGE_HEAD", "a merge"},
      {"CHERRY_PICK_HEAD", "a cherry-pick"},
      {"REVERT_HEAD", "a revert"},
      {"sequencer", "a sequence of cherry-picks or reverts"},
  }};
  for (const State& state : kStates) {
    if (entry_exists(git_dir / state.marker)) {
      return std::unexpected(refusal(
          Refusal::InProgress, concat({state.what, " is in progress in ", dir_text,
                                       "; finish it or abort it with git, then sync again"})));
    }
  }
  return {};
}

std::expected<void, SyncFailure> check_merged(const StatusScan& scan, std::string_view dir_text) {
  // Only the first path is named: one file gives "(a.txt)", three give "(a.txt, ...)".
  if (!scan.unmerged.empty()) {
    return std::unexpected(refusal(
        Refusal::InProgress,
        concat({dir_text, " has unmerged files (", decode_utf8_lossy(scan.unmerged.front().path),
                scan.unmerged.size() > 1 ? ", ..." : "",
                "); resolve them and stage them with git add, then sync again"})));
  }
  return {};
}

std::expected<void, SyncFailure> check_nested(TreeGit& git, const std::filesystem::path& dir,
                                              const StatusScan& scan) {
  if (scan.nested.empty() && scan.gitlinks.empty()) return {};
  // When the list cannot be read it is empty, so each nested folder is then refused rather than
  // let through.
  const std::vector<std::string> modules = submodule_paths(git, dir);
  std::vector<std::string> found;
  const auto add = [&](std::string_view path) {
    std::string_view bare = path;
    // A scanned "libs/x/" has to match "libs/x" from .gitmodules, so one closing slash is dropped
    // for the comparison; the message keeps the scanned spelling.
    if (bare.ends_with('/')) bare.remove_suffix(1);
    if (std::ranges::find(modules, bare) == modules.end()) found.emplace_back(path);
  };
  for (const std::string& path : scan.nested) add(path);
  for (const std::string& path : scan.gitlinks) add(path);
  if (found.empty()) return {};
  std::string names;
  for (const std::string& path : found) {
    if (!names.empty()) names += ", ";
    // Decoding waits until here, so that the comparison above works on git's own bytes.
    names += decode_utf8_lossy(path);
  }
  return std::unexpected(
      refusal(Refusal::NestedRepository,
              concat({git.dir_text(), " holds other git repositories (", names,
                      "): their files would not be synced; remove each one's .git to make its "
                      "files part of this tree, or list the folder in .gitignore"})));
}

}  // namespace qel
