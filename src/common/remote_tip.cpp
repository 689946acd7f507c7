#include <qel/remote_tip.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/git_run.h"
#include "common/ref_files.h"
#include "common/tree_git.h"

namespace qel {
namespace {

[[nodiscard]] RemoteLookError look_error(const RunError& error) {
  if (auto git = git_error(error)) return std::move(*git);
  return Cancelled{};  // the one case without a git error
}

// The tip named by the line of `ref` itself: ls-remote also lists refs that
// merely end in the same words.
[[nodiscard]] std::string tip_of(std::string_view listing, std::string_view ref) {
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const auto line = listing.substr(0, end);
    if (const auto tab = line.find('\t');
        tab != std::string_view::npos && line.substr(tab + 1) == ref) {
      return std::string(line.substr(0, tab));
    }
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

std::expected<bool, RemoteLookError> remote_moved(const std::filesystem::path& dir,
                                                  std::string_view branch,
                                                  std::chrono::milliseconds deadline,
                                                  const CommandLimits& limits, StopToken stop) {
  TreeGit git(dir, deadline, std::move(stop), limits);
  // One request, silent until it answers: the idle limit ends it on a dead
  // link as soon as ssh's keep-alives would, so the look needs neither them
  // nor the read of the user's ssh command that decides on them.
  git.leave_ssh_alone();
  const std::string ref = "refs/heads/" + std::string(branch);
  // "<oid>\t<ref>" or nothing when the remote has no such branch.
  auto remote = git.ask_remote({"ls-remote", "origin", ref});
  if (!remote) return std::unexpected(look_error(remote.error()));
  const std::string remote_tip = tip_of(*remote, ref);
  const std::string tracking = "refs/remotes/origin/" + std::string(branch);
  // Read from its file when git keeps it in one: a look every few seconds
  // then starts one git, not two.
  const RefRead read = read_tree_ref(dir, tracking);
  if (const auto* oid = std::get_if<RefOid>(&read)) return oid->oid != remote_tip;
  // The tree never fetched the branch: then any tip is news.
  if (std::holds_alternative<RefMissing>(read)) return !remote_tip.empty();
  auto seen = git.run({"rev-parse", "--verify", "--quiet", tracking}, limits.command);
  if (!seen) {
    if (std::holds_alternative<Nonzero>(seen.error())) return !remote_tip.empty();
    return std::unexpected(look_error(seen.error()));
  }
  return *seen != remote_tip;
}

}  // namespace qel
