// Text helpers shared by the engine: white-space trim, quoting, and the UTF-8
// decoding of the platform layer.
#pragma once

#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace qel {

/// Removes Unicode White_Space characters at both ends of UTF-8 text.
/// The result is a view into `text`; inner white space stays.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

/// The text as a double-quoted literal with backslash escapes for quotes,
/// backslashes and control characters (as in the diagnostic forms of errors).
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace qel
