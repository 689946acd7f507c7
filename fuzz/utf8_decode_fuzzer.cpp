// Fuzzes the lossy UTF-8 decoder against a reference written another way, and
// checks that trimming and quoting keep text valid.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Stops the run with a message libFuzzer shows above the crash report.
void fail(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The scalar value that `bytes` (1 to 4 bytes) encodes when it is one
// well-formed UTF-8 sequence, found by arithmetic rather than byte ranges.
std::optional<char32_t> decode_one(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    length = 1;
    value = lead;
  } else if ((lead & 0xE0U) == 0xC0) {
    length = 2;
    value = lead & 0x1FU;
  } else if ((lead & 0xF0U) == 0xE0) {
    length = 3;
    value = lead & 0x0FU;
  } else if ((lead & 0xF8U) == 0xF0) {
    length = 4;
    value = lead & 0x07U;
  } else {
    return std::nullopt;
  }
  if (bytes.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0U) != 0x80) return std::nullopt;
    value = (value << 6U) | (next & 0x3FU);
  }
  constexpr std::array<char32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length]) return std::nullopt;  // overlong
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  if (value > 0x10FFFF) return std::nullopt;
  return value;
}

// True when `prefix` can be completed to a well-formed sequence. The values a
// completion can reach form one interval, so trying its two ends is enough.
bool completable(std::string_view prefix) {
  for (const char fill : {'\x80', '\xBF'}) {
    for (std::size_t length = prefix.size(); length <= 4; ++length) {
      std::string candidate(prefix);
      candidate.resize(length, fill);
      if (decode_one(candidate)) return true;
    }
  }
  return false;
}

struct Reference {
  std::string text;
  std::size_t replacements = 0;
};

// Decodes by taking, at each position, the longest well-formed sequence, or
// else the longest prefix of one (the maximal subpart), which becomes U+FFFD.
Reference reference_decode(std::string_view bytes) {
  Reference out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t taken = 0;
    for (std::size_t length = 1; length <= 4 && at + length <= bytes.size(); ++length) {
      if (decode_one(bytes.substr(at, length))) {
        taken = length;
        break;
      }
    }
    if (taken != 0) {
      out.text.append(bytes.substr(at, taken));
      at += taken;
      continue;
    }
    std::size_t subpart = 1;
    while (subpart < 3 && at + subpart < bytes.size() &&
           completable(bytes.substr(at, subpart + 1))) {
      ++subpart;
    }
    out.text.append(kReplacement);
    ++out.replacements;
    at += subpart;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the well-formed sequence that starts `text`.
std::size_t sequence_length(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    if (decode_one(text.substr(0, length))) return length;
  }
  fail("sequence_length: text is not valid UTF-8");
  return 1;
}

// Checks that everything trimmed away is white space and what is left does not
// begin or end with it.
void check_trim(std::string_view text) {
  const std::string_view kept = qel::trim_white_space(text);
  if (kept.data() < text.data() || kept.data() + kept.size() > text.data() + text.size()) {
    fail("trim_white_space: result is not a view into its input");
  }
  const auto front = static_cast<std::size_t>(kept.data() - text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = sequence_length(text.substr(at));
    const bool inside = at >= front && at < front + kept.size();
    const bool white = is_white_space(*decode_one(text.substr(at, length)));
    if (!inside && !white) fail("trim_white_space: removed a character that is not white space");
    if (inside && (at == front || at + length == front + kept.size()) && white) {
      fail("trim_white_space: kept white space at an end");
    }
    if (inside && at + length > front + kept.size()) fail("trim_white_space: cut a character");
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string decoded = qel::decode_utf8_lossy(input);
  const Reference expected = reference_decode(input);
  if (decoded != expected.text) fail("decode_utf8_lossy disagrees with the reference decoder");
  if (!qel::is_valid_utf8(decoded)) fail("decode_utf8_lossy produced invalid UTF-8");
  if (qel::is_valid_utf8(input) != (expected.replacements == 0)) {
    fail("is_valid_utf8 disagrees with the reference decoder");
  }

  check_trim(decoded);

  const std::string literal = qel::quoted(decoded);
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') {
    fail("quoted: not wrapped in double quotes");
  }
  if (!qel::is_valid_utf8(literal)) fail("quoted: produced invalid UTF-8");
  for (const char c : literal) {
    if (static_cast<unsigned char>(c) < 0x20) fail("quoted: left a control character unescaped");
  }
  return 0;
}
