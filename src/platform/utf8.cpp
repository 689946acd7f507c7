#include "platform/utf8.h"

#include <utility>

namespace qel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

[[nodiscard]] constexpr bool in(unsigned char byte, unsigned char low,
                                unsigned char high) noexcept {
  return byte >= low && byte <= high;
}

}  // namespace

Utf8Step next_utf8_step(std::string_view bytes, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1, true};

  // The range of the second byte depends on the lead byte; it is what excludes
  // overlong forms, surrogates and values above U+10FFFF.
  std::size_t need = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t value = 0;
  if (in(lead, 0xC2, 0xDF)) {
    need = 1;
    value = lead & 0x1F;
  } else if (in(lead, 0xE0, 0xEF)) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {0, 1, false};  // a stray continuation byte, C0, C1 or F5..FF
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (at + length >= bytes.size()) return {0, length, false};  // truncated
    const auto byte = static_cast<unsigned char>(bytes[at + length]);
    const bool ok = i == 0 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
    if (!ok) return {0, length, false};
    value = (value << 6) | (byte & 0x3F);
    ++length;
  }
  return {value, length, true};
}

namespace {

/// Where the run of well-formed text that starts at `at` ends.
[[nodiscard]] std::size_t valid_run_end(std::string_view bytes, std::size_t at) noexcept {
  Utf8Step step{};
  while (at < bytes.size() && (step = next_utf8_step(bytes, at)).valid) at += step.length;
  return at;
}

/// Appends `bytes` from `at` on to `out`, each maximal invalid subsequence as U+FFFD.
void decode_into(std::string& out, std::string_view bytes, std::size_t at) {
  while (at < bytes.size()) {
    // Copy runs of well-formed text in one piece; most output is all valid.
    const std::size_t run_end = valid_run_end(bytes, at);
    out.append(bytes.substr(at, run_end - at));
    at = run_end;
    if (at < bytes.size()) {
      out.append(kReplacement);
      at += next_utf8_step(bytes, at).length;
    }
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  return valid_run_end(bytes, 0) == bytes.size();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_into(out, bytes, 0);
  return out;
}

std::string decode_utf8_lossy(std::string&& bytes) {
  // Most output is valid: hand the bytes back rather than copy them.
  const std::size_t valid = valid_run_end(bytes, 0);
  if (valid == bytes.size()) return std::move(bytes);
  const std::string_view view(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(view.substr(0, valid));
  decode_into(out, view, valid);
  return out;
}

}  // namespace qel
