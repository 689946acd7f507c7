#include "common/os_error.h"

#include <cstddef>
#include <string_view>

#include "common/text.h"

namespace qel {

std::string describe_os_error(const std::error_code& error) {
  const std::string message = error.message();
  const std::string_view trimmed = trim_white_space(message);
  std::string out = trimmed.empty()
                        ? std::string("unknown error")
                        : message.substr(0, static_cast<std::size_t>(trimmed.data() -
                                                                     message.data()) +
                                                trimmed.size());
  out += " (os error " + std::to_string(error.value()) + ")";
  return out;
}

}  // namespace qel
