// Editors' and office programs' temporary and lock files, which a sync never
// commits and a watch never reacts to.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

/// One name pattern of the built-in list: `*` any run of characters, `?` one,
/// `[a-p]` one of a range; matched against a file's own name, in every folder.
struct LitterPattern {
  std::string_view glob;
  std::string_view made_by;  // who leaves it behind, for the documentation
  bool fold_case;            // the name is written in any case (Windows, macOS)
};

/// The built-in list.
[[nodiscard]] std::span<const LitterPattern> litter_patterns() noexcept;

/// True when `name` (a file's own name, no folder) is on the built-in list.
[[nodiscard]] bool is_litter(std::string_view name) noexcept;

/// git's arguments after `add -A` that leave the list out: `--`, the whole
/// tree and one `:(exclude,glob)` pathspec per pattern.
[[nodiscard]] std::vector<std::string> litter_excludes();

}  // namespace qel
