#include "common/branch_name.h"

#include <cstddef>

namespace qel {
namespace {

/// Bytes that git keeps out of every ref name: they mean something in
/// revision syntax or in a refspec.
[[nodiscard]] bool is_forbidden_byte(unsigned char c) noexcept {
  if (c < 0x20 || c == 0x7f) return true;
  constexpr std::string_view kSpecial = " ~^:?*[\\";
  return kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

/// One "/"-separated part of the name. An empty one stands for a leading,
/// doubled or trailing "/".
[[nodiscard]] bool is_valid_component(std::string_view component) noexcept {
  return !component.empty() && !component.starts_with('.') && !component.ends_with(".lock");
}

}  // namespace

bool is_valid_branch_name(std::string_view name) noexcept {
  if (name.empty() || name == "HEAD" || name == "@") return false;
  // "-" would make an option of the argument, "+" a forced refspec.
  if (name.starts_with('-') || name.starts_with('+')) return false;
  if (name.ends_with('.')) return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  for (const char c : name) {
    if (is_forbidden_byte(static_cast<unsigned char>(c))) return false;
  }
  std::string_view rest = name;
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (!is_valid_component(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace qel
