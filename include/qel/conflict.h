// What the sync does with a path that both sides changed, and what it tells.
#pragma once

#include <optional>
#include <string>

namespace qel {

/// What the merge does with a path that both sides changed so that git
/// cannot merge it.
enum class ConflictPolicy {
  KeepBoth,  // the remote's version stays at the path, the local one beside it
  Theirs,    // the local commit's version wins, as "-X theirs" made it
  Stop,      // no new commit, nothing pushed: the failure names the paths
};

/// One path the merge settled (or, under Stop, would have had to).
struct Conflict {
  std::string path;                 // where the remote's version now is
  std::string kind;                 // "contents", "binary", "add/add", "file/directory", ...
  std::optional<std::string> copy;  // where the local version was written; none: not needed
};

}  // namespace qel
