#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tolvaren::platform::text {

/// Parses a run of decimal digits no larger than `max`; nothing else passes
/// (no sign, no blanks, not empty).
constexpr std::optional<std::uint64_t> ParseDecimal(
    std::string_view s,
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace tolvaren::platform::text
