// The first sync into an empty directory.
#pragma once

#include <qel/sync_failure.h>
#include <qel/sync_options.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel {

/// The first sync into `dir`, which must be missing or empty: clones `url` and
/// checks out `branch`, or with an empty `branch` the remote's default branch
/// (its HEAD). An empty remote gives an unborn `branch` ("main" when empty)
/// that the first `sync_branch` pushes; a remote with branches but not
/// `branch` is refused (NoSuchBranch, its branches in the message). Returns
/// the branch checked out. The clone is made in a hidden folder beside `dir`
/// and moved in at the end, so a failure or a cancel leaves `dir` as it was,
/// files that other programs wrote into it meanwhile included.
[[nodiscard]] std::expected<std::string, SyncFailure> clone_branch(std::string_view url,
                                                                   std::string_view branch,
                                                                   const std::filesystem::path& dir,
                                                                   const SyncOptions& options = {});

}  // namespace qel
