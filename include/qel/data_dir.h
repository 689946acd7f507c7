// The per-user directory that holds the engine's data.
#pragma once

#include <filesystem>

namespace qel {

/// The data directory: `QEL_HOME` when set, valid Unicode and not empty, else
/// the platform location. Created with its ancestors when missing; reads the
/// environment afresh on every call. Throws FatalError when it cannot be made.
[[nodiscard]] std::filesystem::path data_dir();

}  // namespace qel
