// The first sync into an empty directory.
#pragma once

#include <qel/sync_failure.h>
#include <qel/sync_options.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace qel {

/// The first sync into `dir`, which must be missing or empty: clones `url` and
/// checks out `branch` (an empty remote gives an unborn `branch` that the first
/// `sync_branch` pushes). A failure leaves `dir` as it was found.
[[nodiscard]] std::expected<void, SyncFailure> clone_branch(std::string_view url,
                                                            std::string_view branch,
                                                            const std::filesystem::path& dir,
                                                            const SyncOptions& options = {});

}  // namespace qel
