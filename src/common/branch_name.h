// The names that the engine accepts for a branch, before any git command runs.
#pragma once

#include <string_view>

namespace qel {

/// True when `name` names a branch and nothing else: git's own rules for a
/// branch name (those of "check-ref-format --branch": not empty, not "HEAD",
/// no leading "-", no "..", "@{" or "//", no component that starts with "."
/// or ends in ".lock", no trailing "/" or ".", no control character, DEL,
/// space, "~", "^", ":", "?", "*", "[" or "\"), and in addition neither a
/// leading "+" nor "@" alone, which a fetch reads as a forced refspec and as
/// HEAD. Looks only at the bytes; runs no git.
[[nodiscard]] bool is_valid_branch_name(std::string_view name) noexcept;

}  // namespace qel
