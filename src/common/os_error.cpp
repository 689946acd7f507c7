#include "common/os_error.h"

#include <cstddef>
#include <string_view>

#include "common/text.h"

namespace qel {

std::string describe_os_error(const std::error_code& error) {
  const std::string message = error.message();
  const std::string_view trimmed = trim_white_space(message);
  // Leading white space stays: only the end of some systems' messages is padded.
  const std::size_t end =
      static_cast<std::size_t>(trimmed.data() - message.data()) + trimmed.size();
  const std::string text = trimmed.empty() ? std::string("unknown error") : message.substr(0, end);
  return text + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace qel
