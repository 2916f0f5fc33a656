/*
 * Turns 16 random bytes into UUID text, or passes on FillRandom's error.
 */
#include "platform/random/uuid.h"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/random/random_bytes.h"

namespace tolvaren::platform::random {

Result<std::string> NewUUID() {
  std::array<std::uint8_t, 16> bytes;
  if (auto err = FillRandom(bytes)) return std::move(*err);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  // Fixes the top two bits and leaves six random: 0xff becomes 0xbf.
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // variant RFC 4122
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits; 32 digits and 4 hyphens fill
    // the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0f]);
  }
  return id;
}

}  // namespace tolvaren::platform::random
