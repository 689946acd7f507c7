/*
 * Turns values into quoted text for failure messages, and ends a check by throwing CheckFailure
 * with the caller's source location.
 */
#include "harness/assert.h"

#include "common/text.h"

namespace qel::check {

std::string diagnostic_form(std::string_view text) { return qel::quoted(text); }
// Without this exact match, a std::string would convert equally well to string_view and to
// optional, and the call would be ambiguous.
std::string diagnostic_form(const std::string& text) { return qel::quoted(text); }
std::string diagnostic_form(const char* text) { return qel::quoted(text); }

std::string diagnostic_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + qel::quoted(*text) + ")";
}

void fail(const std::string& message, std::source_location where) {
  throw CheckFailure(message, where);
}

void check_that(bool condition, const std::string& message, std::source_location where) {
  if (!condition) fail(message, where);
}

}  // namespace qel::check
