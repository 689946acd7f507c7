// UTF-8 and UTF-16 conversions, written out by hand so that invalid input is
// replaced exactly as the engine's own UTF-8 decoding does, on every Windows.
#if !defined(_WIN32)
#error "utf16_win32.cpp is for Windows"
#endif  // !defined(_WIN32)

#include <cstdint>

#include "platform/utf16.h"

namespace qel::platform::win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(std::wstring& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<wchar_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Walks UTF-16 text; `lone` is called for a surrogate without its partner and
// returns false to stop the walk.
template <typename OnLone>
bool walk_utf16(std::wstring_view in, std::string& out, OnLone lone) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(in[i]));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < in.size()) {
      const auto next = static_cast<char32_t>(static_cast<std::uint16_t>(in[i + 1]));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!lone()) return false;
      append_utf8(out, kReplacement);
      continue;
    }
    append_utf8(out, unit);
  }
  return true;
}

// Walks UTF-8 text; `invalid` is called for each maximal invalid subsequence
// and returns false to stop the walk, else it becomes one U+FFFD.
template <typename OnInvalid>
bool walk_utf8(std::string_view in, std::wstring& out, OnInvalid invalid) {
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in;
    // those ranges rule out overlong forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, cp = b0 & 0x0F;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, cp = b0 & 0x07;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      if (!invalid()) return false;
      append_utf16(out, kReplacement);
      ++i;
      continue;
    }
    // A maximal subpart: the bytes that fit so far become one U+FFFD together.
    std::size_t taken = 1;
    bool complete = true;
    for (; taken < length; ++taken) {
      if (i + taken >= in.size()) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(in[i + taken]);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!complete && !invalid()) return false;
    append_utf16(out, complete ? cp : kReplacement);
    i += taken;
  }
  return true;
}

}  // namespace

std::wstring widen(std::string_view in) {
  std::wstring out;
  walk_utf8(in, out, [] { return true; });
  return out;
}

std::optional<std::wstring> widen_exact(std::string_view in) {
  std::wstring out;
  if (!walk_utf8(in, out, [] { return false; })) return std::nullopt;
  return out;
}

std::optional<std::string> narrow(std::wstring_view in) {
  std::string out;
  out.reserve(in.size());
  if (!walk_utf16(in, out, [] { return false; })) return std::nullopt;
  return out;
}

std::string narrow_lossy(std::wstring_view in) {
  std::string out;
  out.reserve(in.size());
  walk_utf16(in, out, [] { return true; });
  return out;
}

}  // namespace qel::platform::win32
