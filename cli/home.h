// The data directory that a run of `qel` uses: --home, or QEL_HOME.
#pragma once

#include <string>

namespace qel::cli {

/// Sets QEL_HOME to `home` unless it is empty, then checks that the data
/// directory exists or can be made and is a directory. Returns false, having
/// said why on standard error, when it cannot be used.
[[nodiscard]] bool prepare_home(const std::string& home);

}  // namespace qel::cli
