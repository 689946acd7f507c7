// UTF-8 checks and lossy decoding, for the platform layer and the engine alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

/// One step of decoding: the code point at the front of the input and how
/// many bytes it took. An invalid step covers exactly one maximal subpart of an
/// ill-formed sequence: the longest prefix that could still have begun a
/// well-formed character, or the single offending byte.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

/// The step at `at`, which must lie inside `bytes`.
[[nodiscard]] Utf8Step next_utf8_step(std::string_view bytes, std::size_t at) noexcept;

/// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

/// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with
/// U+FFFD (the Unicode Standard's recommended practice). Always valid UTF-8.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

/// As above, but takes the bytes over: valid UTF-8 comes back as the same
/// string, moved, so that a large output is not copied.
[[nodiscard]] std::string decode_utf8_lossy(std::string&& bytes);

/// A string literal reads as its text up to the first NUL; without this
/// overload the call would be ambiguous between the two above.
[[nodiscard]] inline std::string decode_utf8_lossy(const char* bytes) {
  return decode_utf8_lossy(std::string_view(bytes));
}

}  // namespace qel
