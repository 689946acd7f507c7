#include "common/pull_stash.h"

#include <string_view>
#include <vector>

#include "common/text.h"

namespace qel {
namespace {

/// The commit that `rev` names, or nullopt when it names none.
[[nodiscard]] std::optional<std::string> commit_of(TreeGit& git, std::string_view rev,
                                                   std::chrono::milliseconds limit) {
  auto found = git.run_to_end({"rev-parse", "--quiet", "--verify", rev}, limit);
  if (!found || found->empty()) return std::nullopt;
  return std::move(*found);
}

/// The position of `commit` in the stash list ("stash@{N}"), by its commit
/// rather than by an index that another program's stash would shift.
[[nodiscard]] std::optional<std::string> entry_name(TreeGit& git, const std::string& commit,
                                                    std::chrono::milliseconds limit) {
  auto list = git.run_to_end({"stash", "list", "--format=%H"}, limit);
  if (!list) return std::nullopt;
  std::string_view rest = *list;
  for (std::size_t index = 0; !rest.empty(); ++index) {
    const auto end = rest.find('\n');
    if (rest.substr(0, end) == commit) return concat({"stash@{", std::to_string(index), "}"});
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return std::nullopt;
}

/// Whether the stash's tracked changes merge onto HEAD without a conflict,
/// found away from the tree: both sides are committed on a base that holds
/// the stash's own starting point, and merge-tree (which writes objects
/// only) merges them. A stash apply that conflicts would leave markers in
/// the user's files.
[[nodiscard]] bool applies_cleanly(TreeGit& git, const std::string& commit,
                                   std::chrono::milliseconds limit) {
  const auto tree_commit =
      [&](std::string_view tree,
          const std::optional<std::string>& parent) -> std::optional<std::string> {
    std::vector<std::string> args{
        "-c",  "user.name=qel",  "-c", "user.email=qel@localhost", "commit-tree", "-m",
        "qel", std::string(tree)};
    if (parent) args.insert(args.end(), {"-p", *parent});
    auto made = git.run_to_end(args, limit);
    if (!made || made->empty()) return std::nullopt;
    return std::move(*made);
  };
  const auto base = tree_commit(commit + "^1^{tree}", std::nullopt);
  if (!base) return false;
  const auto ours = tree_commit("HEAD^{tree}", base);
  const auto theirs = tree_commit(commit + "^{tree}", base);
  if (!ours || !theirs) return false;
  // Exit 0: clean; 1: conflicts; anything else: cannot tell, so not clean.
  return git.run_to_end({"merge-tree", "--write-tree", *ours, *theirs}, limit).has_value();
}

}  // namespace

std::optional<std::string> stash_changes(TreeGit& git, std::chrono::milliseconds limit) {
  const auto before = commit_of(git, "refs/stash", limit);
  // Its result is not needed: whether an entry was made is read from the ref.
  (void)git.run_to_end({"stash", "--include-untracked"}, limit);
  auto after = commit_of(git, "refs/stash", limit);
  if (!after || after == before) return std::nullopt;
  return after;
}

std::optional<std::string> restore_changes(TreeGit& git, const std::string& commit,
                                           std::chrono::milliseconds limit) {
  const auto kept = [&] { return entry_name(git, commit, limit).value_or(commit); };
  // On the commit it was made on the stash always applies; after a rebase
  // that moved HEAD it may not.
  if (commit_of(git, "HEAD", limit) != commit_of(git, commit + "^1", limit) &&
      !applies_cleanly(git, commit, limit)) {
    return kept();
  }
  if (!git.run_to_end({"stash", "apply", "--quiet", commit}, limit)) return kept();
  if (const auto name = entry_name(git, commit, limit)) {
    (void)git.run_to_end({"stash", "drop", "--quiet", *name}, limit);
  }
  return std::nullopt;
}

}  // namespace qel
