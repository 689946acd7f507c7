// Reads what `git status --porcelain=v2 -z` prints about a working tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

/// One path with both sides of a merge not yet settled.
struct Unmerged {
  std::string xy;  // "DU": deleted upstream, "UD": deleted by the replayed commit, ...
  std::string path;
};

/// The working tree as one status run saw it.
struct StatusScan {
  std::optional<std::string> branch;  // the short name; nullopt: detached HEAD
  std::string head;                   // full commit id; empty on an unborn branch
  std::uint32_t changed = 0;          // tracked entries that differ from HEAD, conflicts too
  std::uint32_t untracked = 0;
  std::uint32_t stash = 0;  // with --show-stash
  std::vector<Unmerged> unmerged;
};

/// Reads the NUL-separated records of `git status --porcelain=v2 -z`, with or
/// without --branch and --show-stash. Records it does not know are skipped.
[[nodiscard]] StatusScan parse_status(std::string_view out);

}  // namespace qel
