#include "common/text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

/// One step of decoding: the code point at the front of the input and how
/// many bytes it took. An invalid step covers exactly one maximal subpart of an
/// ill-formed sequence: the longest prefix that could still have begun a
/// well-formed character, or the single offending byte.
struct Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

[[nodiscard]] constexpr bool in(unsigned char byte, unsigned char low,
                                unsigned char high) noexcept {
  return byte >= low && byte <= high;
}

[[nodiscard]] Step next_step(std::string_view bytes, std::size_t at) noexcept {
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

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space, encoded. Every entry starts with a lead byte, so a match
// at either end of UTF-8 text is always a whole character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                  // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",  // U+2028, U+2029
    "\xE2\x80\xAF",                  // U+202F
    "\xE2\x81\x9F",                  // U+205F
    "\xE3\x80\x80",                  // U+3000
};

[[nodiscard]] std::size_t white_space_prefix(std::string_view text) noexcept {
  for (const auto ws : kWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

[[nodiscard]] std::size_t white_space_suffix(std::string_view text) noexcept {
  for (const auto ws : kWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

void append_hex_escape(std::string& out, char32_t cp) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const auto digit = (cp >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += kDigits[digit];
      started = true;
    }
  }
  out += '}';
}

/// Where the run of well-formed text that starts at `at` ends.
[[nodiscard]] std::size_t valid_run_end(std::string_view bytes, std::size_t at) noexcept {
  Step step{};
  while (at < bytes.size() && (step = next_step(bytes, at)).valid) at += step.length;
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
      at += next_step(bytes, at).length;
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

std::string_view trim_white_space(std::string_view text) noexcept {
  while (const std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (const std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const Step step = next_step(text, at);
    // Bytes that are not UTF-8 cannot be shown as themselves; they read as U+FFFD.
    const char32_t cp = step.valid ? step.code_point : U'\uFFFD';
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          append_hex_escape(out, cp);
        } else {
          append_utf8(out, cp);
        }
    }
    at += step.length;
  }
  out += '"';
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  (void)find_line(text, [&lines](std::string_view line) {
    lines.push_back(line);
    return false;
  });
  return lines;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace qel
