// Assertions of the checks: a stop with a message, and equality with both values shown.
#pragma once

#include <concepts>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "harness/check_failure.h"

namespace qel::check {

/// Text as a double-quoted literal with backslash escapes: "seed v2\n".
[[nodiscard]] std::string diagnostic_form(std::string_view text);
[[nodiscard]] std::string diagnostic_form(const std::string& text);
[[nodiscard]] std::string diagnostic_form(const char* text);

/// Optional text as `None` or `Some("...")`.
[[nodiscard]] std::string diagnostic_form(const std::optional<std::string>& text);

/// A count in decimal.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
[[nodiscard]] std::string diagnostic_form(T value) {
  return std::to_string(value);
}

/// Stops the check with `message`.
[[noreturn]] void fail(const std::string& message,
                       std::source_location where = std::source_location::current());

/// Stops the check with `message` unless `condition` holds.
void check_that(bool condition, const std::string& message,
                std::source_location where = std::source_location::current());

/// Stops the check unless `found == expected`, with the message
/// "assertion `left == right` failed: <message>" and a "  left: " line for the
/// value found and a " right: " line for the value expected, in diagnostic form.
template <class Found, class Expected>
void check_eq(const Found& found, const Expected& expected, std::string_view message,
              std::source_location where = std::source_location::current()) {
  if (found == expected) return;
  std::string text = "assertion `left == right` failed: ";
  text += message;
  text += "\n  left: ";
  text += diagnostic_form(found);
  text += "\n right: ";
  text += diagnostic_form(expected);
  throw CheckFailure(text, where);
}

}  // namespace qel::check
