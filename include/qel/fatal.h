// The engine's unrecoverable stop: a fixed message and the cause that made it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qel {

/// Raised when an operation cannot go on (a data directory that cannot be made,
/// a watchdog thread that cannot be started). The engine never catches it;
/// `what()` is the whole text: the fixed message, ": ", then the cause.
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view message, std::string_view cause)
      : std::runtime_error(std::string(message) + ": " + std::string(cause)) {}
};

}  // namespace qel
