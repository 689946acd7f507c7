// What one three-way merge of two commits gives, however git computed it:
// the merged tree, the stages of each path it could not merge, and git's
// messages about them.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

/// A tree entry as ls-tree, ls-files and merge-tree print it.
struct Entry {
  std::string mode;
  std::string oid;
  friend bool operator==(const Entry&, const Entry&) = default;
};

/// The stages git left for one path: 1 the base, 2 ours (the remote side),
/// 3 theirs (the local commit being replayed).
struct Stages {
  std::array<Entry, 4> at;  // an empty mode: no entry at that stage
};

/// One of git's messages: the paths it is about, first the one it settles on.
struct Message {
  std::vector<std::string> paths;
  std::string type;  // as merge-tree names it: "CONFLICT (contents)", "Auto-merging", ...
  std::string text;
};

struct TreeMerge {
  // Each conflicted path gets an entry of its own from the caller; what
  // this tree holds at such a path is of no account.
  std::string tree;
  std::map<std::string, Stages> conflicted;  // by path, in byte order
  std::vector<Message> messages;
};

/// The NUL-terminated fields of a "-z" output; a last field without its NUL
/// counts too.
[[nodiscard]] std::vector<std::string_view> nul_fields(std::string_view out);

/// Adds one "<mode> <oid> <stage>\t<path>" line (merge-tree's and
/// `ls-files -u`'s form) to `conflicted`; false when it is not one.
[[nodiscard]] bool add_stage_line(std::map<std::string, Stages>& conflicted, std::string_view line);

}  // namespace qel
