#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvaren::platform::text {

/// Eight bytes of text tested at once in one 64-bit word ("lanes"), for the
/// scans that run over every header name and every sniffed body. Lane i holds
/// byte i of the text whatever the host's byte order; a test sets the top bit
/// (0x80) of each lane that passes and clears everything else, exactly: no
/// lane's result leaks into its neighbours.
namespace lanes {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kLow7 = kOnes * 0x7F;
inline constexpr std::uint64_t kTop = kOnes * 0x80;

/// Up to eight bytes from `p` (`n` of them), the lanes after them zero.
inline std::uint64_t Load(const char* p, std::size_t n) {
  unsigned char bytes[8] = {};
  if (n >= 8) {
    std::memcpy(bytes, p, 8);
  } else {  // in pieces of fixed size: a short name is the common case
    std::size_t at = 0;
    if (n & 4) {
      std::memcpy(bytes, p, 4);
      at = 4;
    }
    if (n & 2) {
      std::memcpy(bytes + at, p + at, 2);
      at += 2;
    }
    if (n & 1) bytes[at] = static_cast<unsigned char>(p[at]);
  }
  std::uint64_t w;
  std::memcpy(&w, bytes, 8);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap64(w);
  }
  return w;
}

/// Lanes holding a byte strictly between `lo` and `hi` (0 <= lo <= 127,
/// 0 <= hi <= 128). Each step stays within a lane's low seven bits, so no
/// carry or borrow crosses lanes.
constexpr std::uint64_t Between(std::uint64_t w, unsigned lo, unsigned hi) {
  const std::uint64_t low = w & kLow7;
  return (kOnes * (127 + hi) - low) & ~w & (low + kOnes * (127 - lo)) & kTop;
}

/// Lanes holding `byte` (1 to 127).
constexpr std::uint64_t Equal(std::uint64_t w, unsigned byte) {
  return Between(w, byte - 1, byte + 1);
}

/// Lanes holding a byte below `n` (1 <= n <= 128).
constexpr std::uint64_t Below(std::uint64_t w, unsigned n) {
  return ~(((w & kLow7) + kOnes * (128 - n)) | w) & kTop;
}

}  // namespace lanes
}  // namespace tolvaren::platform::text
