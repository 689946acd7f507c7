#include <qel/litter.h>

#include <array>
#include <cstddef>

namespace qel {
namespace {

// clang-format off
constexpr std::array kPatterns{
    LitterPattern{".*.sw[a-p]", "vim's swap files", false},
    LitterPattern{"4913", "vim's probe of a folder's write access", false},
    LitterPattern{"*~", "backups of vim, emacs and others", false},
    LitterPattern{".#*", "emacs' lock links", false},
    LitterPattern{"#*#", "emacs' autosaves", false},
    LitterPattern{".~lock.*#", "LibreOffice's locks", false},
    LitterPattern{"~$*", "Microsoft Office's owner files", false},
    LitterPattern{".DS_Store", "macOS Finder", true},
    LitterPattern{"Thumbs.db", "Windows Explorer's thumbnails", true},
    LitterPattern{"desktop.ini", "Windows Explorer's folder settings", true},
};
// clang-format on

[[nodiscard]] constexpr char folded(char c, bool fold) noexcept {
  return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// One bracket expression at the start of `glob` against `c`: where it ends
// and whether it matched; a '[' without its ']' is an ordinary character.
struct Bracket {
  std::size_t length;
  bool matched;
};

[[nodiscard]] constexpr Bracket match_bracket(std::string_view glob, char c, bool fold) noexcept {
  const auto close = glob.find(']', 2);
  if (close == std::string_view::npos) return {1, folded(glob[0], fold) == folded(c, fold)};
  bool matched = false;
  for (std::size_t i = 1; i < close; ++i) {
    if (i + 2 < close && glob[i + 1] == '-') {
      matched = matched || (folded(glob[i], fold) <= folded(c, fold) &&
                            folded(c, fold) <= folded(glob[i + 2], fold));
      i += 2;
    } else {
      matched = matched || folded(glob[i], fold) == folded(c, fold);
    }
  }
  return {close + 1, matched};
}

// The glob of one name: the patterns are short and have at most two stars,
// so plain backtracking is quick.
[[nodiscard]] constexpr bool glob_matches(std::string_view glob, std::string_view name,
                                          bool fold) noexcept {
  while (!glob.empty()) {
    if (glob[0] == '*') {
      const auto rest = glob.substr(1);
      for (std::size_t skip = 0; skip <= name.size(); ++skip) {
        if (glob_matches(rest, name.substr(skip), fold)) return true;
      }
      return false;
    }
    if (name.empty()) return false;
    if (glob[0] == '?') {
      glob.remove_prefix(1);
    } else if (glob[0] == '[') {
      const Bracket bracket = match_bracket(glob, name[0], fold);
      if (!bracket.matched) return false;
      glob.remove_prefix(bracket.length);
    } else {
      if (folded(glob[0], fold) != folded(name[0], fold)) return false;
      glob.remove_prefix(1);
    }
    name.remove_prefix(1);
  }
  return name.empty();
}

}  // namespace

std::span<const LitterPattern> litter_patterns() noexcept { return kPatterns; }

bool is_litter(std::string_view name) noexcept {
  for (const LitterPattern& pattern : kPatterns) {
    if (glob_matches(pattern.glob, name, pattern.fold_case)) return true;
  }
  return false;
}

std::vector<std::string> litter_excludes() {
  std::vector<std::string> args{"--", "."};
  for (const LitterPattern& pattern : kPatterns) {
    // "**/" reaches every folder, the top one too; "*" alone never crosses a "/".
    args.push_back(
        std::string(pattern.fold_case ? ":(exclude,glob,icase)**/" : ":(exclude,glob)**/") +
        std::string(pattern.glob));
  }
  return args;
}

}  // namespace qel
