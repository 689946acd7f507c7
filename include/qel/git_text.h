// What git's standard error says, read under the C locale the engine runs git in.
#pragma once

#include <string_view>

namespace qel {

/// True when git's standard error shows that the remote repository is missing:
/// a line that starts as git and the hosts word it ("Repository not found",
/// "404 Not Found", "The requested URL returned error: 404"), never a file
/// name or a commit subject quoted inside a line.
[[nodiscard]] bool is_remote_missing(std::string_view stderr_text) noexcept;

/// What a failed transfer's standard error says of the remote.
enum class RemoteTrouble {
  None,     // nothing about the remote, or nothing known
  Missing,  // is_remote_missing
  Auth,     // no credentials (the engine never prompts), or rejected ones
  HostKey,  // ssh does not know the host's key, or the key changed
  Network,  // refused, not resolved, unreachable, cut off
};

/// Reads the lines git ("fatal:", "error:") and ssh printed, under the C
/// locale; the first known text decides.
[[nodiscard]] RemoteTrouble remote_trouble(std::string_view stderr_text) noexcept;

}  // namespace qel
