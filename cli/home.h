// The data directory that a run of `qel` uses: --home, or QEL_HOME.
#pragma once

#include <expected>
#include <string>

namespace qel::cli {

/// Sets QEL_HOME to `home` unless it is empty, then checks that the data
/// directory exists or can be made and is a directory. When it cannot be
/// used, says why ("the data directory X is not a directory").
[[nodiscard]] std::expected<void, std::string> prepare_home(const std::string& home);

}  // namespace qel::cli
