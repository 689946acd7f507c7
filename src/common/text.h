// Text helpers shared by the engine: white-space trim, quoting, and the UTF-8
// decoding of the platform layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"

namespace qel {

/// Removes Unicode White_Space characters at both ends of UTF-8 text.
/// The result is a view into `text`; inner white space stays.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

/// Calls `found` with each line of `text` in order, split at each "\n" (the
/// line end not included; a last line end ends the last line rather than
/// starting an empty one), until it returns true. Returns whether it did.
template <class Found>
[[nodiscard]] constexpr bool find_line(std::string_view text, Found&& found) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (found(text.substr(0, end))) return true;
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return false;
}

/// The lines of `text`, as find_line splits them.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

/// The pieces one after another, in one allocation. Text is built with this
/// rather than `"literal" + std::string(...)`, on which g++ 12 at -O3 warns
/// wrongly (-Wrestrict) and a -Werror build stops.
[[nodiscard]] std::string concat(std::initializer_list<std::string_view> pieces);

/// The text as a double-quoted literal with backslash escapes for quotes,
/// backslashes and control characters (as in the diagnostic forms of errors).
[[nodiscard]] std::string quoted(std::string_view text);

/// `span` in seconds as people read it: "60 s", "0.5 s".
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds span);

/// A count of bytes as people read it: "900 bytes", "512 KiB", "3.0 MiB".
[[nodiscard]] std::string byte_size_text(std::uintmax_t bytes);

}  // namespace qel
