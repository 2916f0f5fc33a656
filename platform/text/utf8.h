#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvaren::platform::text {

inline constexpr char32_t kRuneError = 0xFFFD;

/// One decoded character: the code point and how many bytes it took.
struct Rune {
  char32_t value;
  std::size_t width;
};

/// Decodes the UTF-8 character at the start of `s` (not empty). An invalid or
/// truncated sequence (overlong forms, surrogates, values past U+10FFFF)
/// decodes as {kRuneError, 1}, so callers treat each bad byte on its own.
constexpr Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr Rune kBad{kRuneError, 1};
  auto cont = [&](std::size_t i, unsigned char lo = 0x80,
                  unsigned char hi = 0xBF) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(s[i] & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>(b0 & 0x1F) << 6 | bits(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {static_cast<char32_t>(b0 & 0x0F) << 12 | bits(1) << 6 | bits(2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {static_cast<char32_t>(b0 & 0x07) << 18 | bits(1) << 12 |
                bits(2) << 6 | bits(3),
            4};
  }
  return kBad;
}

}  // namespace tolvaren::platform::text
