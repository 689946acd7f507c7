// Reads one ref the way git's files backend keeps it, without starting git:
// a loose file under the git directory, else a line of packed-refs. Anything
// else (symbolic refs, linked worktrees, reftable, an unreadable file) is
// left to git.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace qel {

/// The ref names this object.
struct RefOid {
  std::string oid;  // lowercase hex, as `git rev-parse` prints it
};
/// Neither a loose file nor a packed line: the ref does not exist.
struct RefMissing {};
/// Kept in a form read here only by git: ask git.
struct RefAskGit {};

using RefRead = std::variant<RefOid, RefMissing, RefAskGit>;

/// `ref` ("refs/remotes/origin/main") of the working tree at `tree`, whose
/// git directory is its ".git" folder; a tree set up otherwise, or an
/// environment that points git elsewhere, gives RefAskGit.
[[nodiscard]] RefRead read_tree_ref(const std::filesystem::path& tree, std::string_view ref);

}  // namespace qel
