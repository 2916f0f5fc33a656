/*
 * Trims white space from both ends of UTF-8 text without copying, so the result points into the
 * caller's bytes. SpaceAt decodes forward at a position; SpaceBefore finds a character's start by
 * trying SpaceAt at one to three bytes back. TrimSpace advances the front first, then moves the
 * end back no further than that.
 */
#include "platform/text/space.h"

#include <cstdint>

namespace tolvaren::platform::text {

namespace {

bool IsSpace(std::uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character starting at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  if (b(0) < 0x80) return IsSpace(b(0)) ? 1 : 0;
  // Only two- and three-byte sequences hold white space.
  if ((b(0) & 0xE0) == 0xC0 && left >= 2 && (b(1) & 0xC0) == 0x80) {
    std::uint32_t c = (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    // The lower bound rejects overlong forms: C0 A0 would otherwise decode to 0x20, a space.
    return c >= 0x80 && IsSpace(c) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && left >= 3 && (b(1) & 0xC0) == 0x80 &&
      (b(2) & 0xC0) == 0x80) {
    std::uint32_t c =
        (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    return c >= 0x800 && IsSpace(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character ending just before s[end], or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length must match exactly, so the character ends at `end`. For C2 A0 (U+00A0), one byte
    // back finds a lone A0 and yields 0; two back yields 2.
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = SpaceBefore(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tolvaren::platform::text
