// UTF-8 and UTF-16 conversions for the Windows platform layer, kept in one place.
#pragma once

#if !defined(_WIN32)
#error "utf16.h is for Windows"
#endif  // !defined(_WIN32)

#include <optional>
#include <string>
#include <string_view>

namespace qel::platform::win32 {

/// UTF-16 text for the wide Windows functions. Each maximal invalid UTF-8
/// subsequence becomes one U+FFFD, as in the engine's lossy decoding.
[[nodiscard]] std::wstring widen(std::string_view utf8);

/// UTF-16 for text that is valid UTF-8, or nullopt when it is not.
[[nodiscard]] std::optional<std::wstring> widen_exact(std::string_view utf8);

/// UTF-8 from UTF-16, or nullopt when the text holds a lone surrogate (Windows
/// names and values may; they are then not valid Unicode).
[[nodiscard]] std::optional<std::string> narrow(std::wstring_view utf16);

/// UTF-8 from UTF-16 with each lone surrogate replaced by U+FFFD.
[[nodiscard]] std::string narrow_lossy(std::wstring_view utf16);

}  // namespace qel::platform::win32
