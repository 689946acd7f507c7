// Finishing what an interrupted run left in a working tree.
#pragma once

#include <filesystem>

namespace qel {

/// Aborts a rebase that an earlier run left unfinished in `dir` and counts it
/// in `recovered_aborts`. Does nothing when no rebase marker is found.
void recover_stale_rebase(const std::filesystem::path& dir);

}  // namespace qel
