// What git's standard error says, read under the C locale the engine runs git in.
#pragma once

#include <string_view>

namespace qel {

/// True when git's standard error shows that the remote repository is missing:
/// a line that starts as git and the hosts word it ("Repository not found",
/// "404 Not Found", "The requested URL returned error: 404"), never a file
/// name or a commit subject quoted inside a line.
[[nodiscard]] bool is_remote_missing(std::string_view stderr_text) noexcept;

}  // namespace qel
