/*
 * Trims, quotes, splits, joins and formats text for messages. Trimming and splitting hand back
 * views instead of copies, so the caller's text must outlive them, while the other functions build
 * new strings. Quoting decodes its input step by step and writes each character through the
 * private escape and UTF-8 helpers. No state is kept between calls.
 */
#include "common/text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace qel {
namespace {

// The limits 0x80, 0x800 and 0x10000 choose between one and four bytes: U+00E9 becomes 0xC3 0xA9.
// The range is not checked, so the caller must pass a valid code point.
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

// Gives the byte length of one leading white space character, not of the whole run; 0 ends the
// loop in trim_white_space.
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

}  // namespace

// Text made only of white space is used up by the first loop, and the second then finds no suffix
// and stops at once.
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
    const Utf8Step step = next_utf8_step(text, at);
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
        // Control characters without a short escape, DEL and U+0080 to U+009F included, are
        // written as hex; other non-ASCII characters stay readable.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          append_hex_escape(out, cp);
        } else {
          append_utf8(out, cp);
        }
    }
    // Advances by the bytes decoded, not by one, so the length must be above zero even for an
    // invalid step or the loop would not end.
    at += step.length;
  }
  out += '"';
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  (void)find_line(text, [&lines](std::string_view line) {
    lines.push_back(line);
    // False tells find_line that the search goes on, so that every line is collected.
    return false;
  });
  return lines;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  // Sums the sizes first so that the appends below need no reallocation.
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

// Tenths are cut off, not rounded, and left out when zero: 1550 ms gives "1.5 s" and 2040 ms gives
// "2 s".
std::string seconds_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  std::string out = std::to_string(ms / 1000);
  // Appended piece by piece: `"." + std::to_string(...)` trips g++ 12's false
  // -Wrestrict at -O3.
  if (const auto tenths = (ms % 1000) / 100; tenths != 0) {
    out += '.';
    out += std::to_string(tenths);
  }
  out += " s";
  return out;
}

std::string byte_size_text(std::uintmax_t bytes) {
  constexpr std::uintmax_t kKiB = 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " bytes";
  // Whole KiB, rounded down: 1536 bytes give "1 KiB".
  if (bytes < kKiB * kKiB) return std::to_string(bytes / kKiB) + " KiB";
  // One decimal, rounded down: "3.0 MiB" for 3 MiB and a few bytes.
  const std::uintmax_t tenths = bytes * 10 / (kKiB * kKiB);
  // 1572864 bytes make 15 tenths, split here into "1.5 MiB".
  return concat({std::to_string(tenths / 10), ".", std::to_string(tenths % 10), " MiB"});
}

}  // namespace qel
