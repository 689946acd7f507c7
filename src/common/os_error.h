// The operating system's errors as the engine writes them for people.
#pragma once

#include <string>
#include <system_error>

namespace qel {

/// "message (os error N)": the system's message for `error` without its
/// trailing white space (the messages of some systems end in a line break),
/// "unknown error" when it has none, then the code in decimal.
[[nodiscard]] std::string describe_os_error(const std::error_code& error);

}  // namespace qel
