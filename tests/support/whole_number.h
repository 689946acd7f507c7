// The numbers that the tests' child programs take as arguments.
#pragma once

#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

namespace qel::testing {

/// `text` as a number when all of it is one; nullopt otherwise, also for a
/// number followed by anything else.
[[nodiscard]] inline std::optional<int> whole_number(const char* text) {
  int value = 0;
  const char* const end = text + std::strlen(text);
  const auto read = std::from_chars(text, end, value);
  if (read.ec != std::errc{} || read.ptr != end) return std::nullopt;
  return value;
}

}  // namespace qel::testing
