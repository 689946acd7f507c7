// Finishing what an interrupted run left in a working tree.
#pragma once

#include <filesystem>

namespace qel {

/// Aborts a rebase that an earlier run left unfinished in `dir` and counts it
/// in `recovered_aborts`, keeping what the tree held: it is saved under
/// "refs/qel/recovery/" first and put back after (beside its path, as a
/// conflict copy, where the abort changed the path too). Does nothing when
/// no rebase marker is found. The caller judges whose rebase it is.
void recover_stale_rebase(const std::filesystem::path& dir);

}  // namespace qel
