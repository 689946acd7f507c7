// Reads git's machine forms: `git status --porcelain=v2 -z`, the counts of
// `rev-list --count` and `rev-list --left-right --count`, NUL-separated lists.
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
  /// Untracked folders that git shows whole ("sub/") although the scan lists
  /// every untracked file: repositories of their own, with or without a commit.
  std::vector<std::string> nested;
  /// Changed entries that are gitlinks (a submodule, or a repository that
  /// `add` took in whole).
  std::vector<std::string> gitlinks;
  /// Paths whose files git must read to stage them: untracked files and
  /// entries whose working tree differs from the index.
  std::vector<std::string> to_read;
};

/// Reads the NUL-separated records of `git status --porcelain=v2 -z`, with or
/// without --branch and --show-stash. Records it does not know are skipped.
[[nodiscard]] StatusScan parse_status(std::string_view out);

/// The count that `rev-list --count` prints, or nullopt for any other text.
[[nodiscard]] std::optional<std::uint32_t> parse_count(std::string_view text);

/// The two sides of a divergence, as `rev-list --left-right --count A...B`
/// prints them ("<left>\t<right>").
struct Divergence {
  std::uint32_t left = 0;   // commits only A has
  std::uint32_t right = 0;  // commits only B has
};

/// The divergence that `rev-list --left-right --count` printed, or nullopt
/// for any other text.
[[nodiscard]] std::optional<Divergence> parse_divergence(std::string_view text);

/// The non-empty entries of NUL-separated output (`diff --name-only -z`).
[[nodiscard]] std::uint32_t count_entries(std::string_view out);

/// The keys of `git config -z --list` output ("key\nvalue" records), as git
/// prints them: section and variable names in lower case.
[[nodiscard]] std::vector<std::string> config_keys(std::string_view out);

/// The last value of `key` (lower case, as git prints it) in that output, as
/// git takes it; empty when there is none.
[[nodiscard]] std::string config_value(std::string_view out, std::string_view key);

/// The values of `git config -z --get-regexp` output for `key`-shaped records
/// ("key\nvalue"): the values alone, in order.
[[nodiscard]] std::vector<std::string> config_values(std::string_view out);

}  // namespace qel
