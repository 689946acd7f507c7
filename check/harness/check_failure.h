// The stop of a check: a failed fixture or assertion, caught only by the harness.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace qel::check {

/// Thrown by fixtures and assertions to end the running check as failed.
/// `what()` is the whole message; `where()` is the line that stopped the check.
/// Only the harness catches it, so every scope guard of the check still runs.
class CheckFailure : public std::runtime_error {
 public:
  explicit CheckFailure(const std::string& message,
                        std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}

  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace qel::check
