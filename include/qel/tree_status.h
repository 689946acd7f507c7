// What a working tree and its sync record say now, read without changing either.
#pragma once

#include <qel/settings_store.h>
#include <qel/sync_failure.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

/// The branch HEAD is on, or the refusal NotOnBranch (detached) or
/// NotARepository.
[[nodiscard]] std::expected<std::string, SyncFailure> head_branch(const std::filesystem::path& dir);

/// A working tree's state as git last saw it, with the sync record.
struct TreeStatus {
  std::optional<std::string> branch;           // nullopt: detached HEAD
  std::string head;                            // full commit id; empty on an unborn branch
  std::optional<std::uint32_t> ahead, behind;  // against "origin/<branch>" as last fetched
  std::uint32_t changed_files = 0, untracked_files = 0;
  bool rebase_in_progress = false;
  std::uint32_t stash_entries = 0;
  // The conflict copies in the tree, committed or not, sorted: the path of
  // each file or folder that a sync wrote beside a conflicted path.
  std::vector<std::string> conflict_copies;
  SyncSettings record;
  bool due = true;  // sync_due(record, now)
};

/// The status of the tree at `dir` for `branch` (empty: the branch HEAD is
/// on), with the "sync" record. Runs only git commands that change nothing;
/// fails with a refusal.
[[nodiscard]] std::expected<TreeStatus, SyncFailure> tree_status(const std::filesystem::path& dir,
                                                                 std::string_view branch);

/// As above, with `record` (a folder's own, read by the caller) as the
/// status's record: the settings file is not read.
[[nodiscard]] std::expected<TreeStatus, SyncFailure> tree_status(const std::filesystem::path& dir,
                                                                 std::string_view branch,
                                                                 SyncSettings record);

/// Whether the tree has anything a commit would take (a changed, deleted or
/// untracked file): one `git status`, nothing else read.
[[nodiscard]] std::expected<bool, SyncFailure> has_uncommitted(const std::filesystem::path& dir);

}  // namespace qel
