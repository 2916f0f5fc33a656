/*
 * Reads the leading digits as a count, then looks up the whole remainder as a unit and shifts by
 * its power of two.
 */
#include "platform/flags/byte_size.h"

#include <array>
#include <limits>
#include <utility>

#include "platform/text/quote.h"

namespace tolvaren::platform::flags {

Result<std::uint64_t> ParseByteSize(std::string_view text) {
  const auto fail = [&] { return Error{"invalid size " + text::Quote(text)}; };
  std::size_t digits = 0;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9';
       ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    // Tested before multiplying, because n * 10 + digit would otherwise wrap unnoticed.
    if (n > (kMax - digit) / 10) return fail();
    n = n * 10 + digit;
  }
  if (digits == 0) return fail();
  constexpr std::array<std::pair<std::string_view, int>, 6> kUnits = {{
      {"", 0},
      {"B", 0},
      {"KiB", 10},
      {"MiB", 20},
      {"GiB", 30},
      {"TiB", 40},
  }};
  const std::string_view unit = text.substr(digits);
  for (const auto& [name, shift] : kUnits) {
    if (unit != name) continue;
    // Rejects counts whose high bits the shift would lose: "16777215TiB" still fits, "16777216TiB"
    // is exactly 2^64 and fails.
    if (shift > 0 && n > (kMax >> shift)) return fail();
    return n << shift;
  }
  return fail();
}

}  // namespace tolvaren::platform::flags
